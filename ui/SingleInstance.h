#pragma once

// One program per settings directory: a second start in the same directory
// asks the first to bring its window up and ends, so that two copies never
// fight over the port and the settings file. Starts in other directories
// run on their own.

#include <QObject>

#include <chrono>
#include <memory>
#include <string>

class QLocalServer;
class QLockFile;

class TSingleInstance : public QObject {
    Q_OBJECT
public:
    // SettingsDir names the instance; it is taken as an absolute path.
    explicit TSingleInstance(const std::string& SettingsDir, QObject* Parent = nullptr);
    ~TSingleInstance() override;

    // The name the instances of SettingsDir meet under: the program's
    // name, the user's id and a hash of the directory.
    static QString NameFor(const std::string& SettingsDir);

    // Becomes the instance of the directory and returns true, or, when
    // another process is it already, asks that one to show itself and
    // returns false. Throws when neither can be done within HandOver (the
    // other one does not answer).
    bool Claim(std::chrono::milliseconds HandOver = std::chrono::seconds(20));
    // After a successful Claim, once the window is there to be raised:
    // takes requests from other starts (RaiseRequested).
    void Listen();

    // After Claim returned false: the other one said its window is up.
    bool Raised() const { return FRaised; }

    static constexpr const char* RaiseRequest = "raise\n";
    static constexpr const char* RaisedAnswer = "raised\n";

signals:
    // Another start in the same directory wants the window up.
    void RaiseRequested();

private:
    bool AskTheOtherToRaise(std::chrono::milliseconds HandOver);
    void Serve();

    QString FName;
    std::unique_ptr<QLockFile> FLock;
    QLocalServer* FServer = nullptr;
    bool FRaised = false;
};
