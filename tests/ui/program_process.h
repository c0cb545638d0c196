#pragma once

// The built program run as a process of its own, offscreen, with its own
// temporary directory for sockets and locks and its own config home, so
// that a test never meets a copy the user runs.

#include "ui/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QElapsedTimer>

#include <chrono>
#include <memory>
#include <string>

namespace uitest {

inline QString ProgramFile()
{
    return QStringLiteral(VELMARIN_PROGRAM);
}

class TProgramRun {
public:
    TProgramRun(const QString& TempDir, const QString& ConfigHome, const QString& WorkingDir)
        : FTemp(TempDir), FConfig(ConfigHome), FWorking(WorkingDir)
    {
    }

    std::unique_ptr<QProcess> Start(const QStringList& Arguments) const
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (WithoutDisplay) {
            for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
                env.remove(QString::fromLatin1(name));
        } else {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        }
        env.insert(QStringLiteral("TMPDIR"), FTemp);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), FConfig);
        process->setProcessEnvironment(env);
        process->setWorkingDirectory(FWorking);
        process->start(ProgramFile(), Arguments);
        process->waitForStarted(10000);
        return process;
    }

    // Runs to the end (bounded); the exit status, or -1 when it did not end.
    int Run(const QStringList& Arguments, QByteArray* Out = nullptr, QByteArray* Err = nullptr) const
    {
        auto process = Start(Arguments);
        const bool ended = process->waitForFinished(20000);
        if (Out)
            *Out = process->readAllStandardOutput();
        if (Err)
            *Err = process->readAllStandardError();
        if (!ended) {
            process->kill();
            process->waitForFinished(5000);
            return -1;
        }
        return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    }

    // Waits (bounded) until the copy for SettingsDir listens for other
    // starts, that is, until it is up.
    bool WaitUntilUp(const std::string& SettingsDir, const QProcess& Process) const
    {
        const QString socket = QDir(FTemp).filePath(TSingleInstance::NameFor(SettingsDir));
        QElapsedTimer elapsed;
        elapsed.start();
        while (elapsed.elapsed() < 20000) {
            if (QFileInfo::exists(socket))
                return true;
            if (Process.state() == QProcess::NotRunning)
                return false;
            QThread::msleep(20);
        }
        return false;
    }

    // SIGTERM, then the exit status (bounded); -1 when it did not end.
    static int Terminate(QProcess& Process, QByteArray* Err = nullptr)
    {
        Process.terminate();
        const bool ended = Process.waitForFinished(15000);
        if (Err)
            *Err = Process.readAllStandardError();
        if (!ended) {
            Process.kill();
            Process.waitForFinished(5000);
            return -1;
        }
        return Process.exitStatus() == QProcess::NormalExit ? Process.exitCode() : -1;
    }

    // Runs the program as on a machine with no display at all: no
    // platform chosen, no X or Wayland display to open.
    bool WithoutDisplay = false;

private:
    QString FTemp;
    QString FConfig;
    QString FWorking;
};

} // namespace uitest
