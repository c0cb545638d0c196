#pragma once

// Desktop notifications: what the user must know about while the window is
// not on screen goes to the desktop's notification service
// (org.freedesktop.Notifications on the session bus), where one runs.
//
// The service is called directly rather than through the tray icon's
// showMessage: with an XEmbed tray Qt draws a balloon of its own there
// instead of asking the service, and only the service says when a
// notification has left the screen, which is what keeps a text from being
// shown twice at once.

#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <string>

class QDBusPendingCallWatcher;

// Which texts are on screen now: a text counts from the moment it is sent
// until the service says its notification closed (or the call failed). In
// case the service never says so, a text is forgotten after ForgetAfter.
class TNotificationLedger {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes ForgetAfter{10};

    bool OnScreen(const std::string& Text, TClock::time_point Now) const;
    void Sent(const std::string& Text, TClock::time_point Now);
    void Shown(const std::string& Text, unsigned Id);
    void Closed(unsigned Id);
    void Failed(const std::string& Text);

private:
    struct TEntry {
        TClock::time_point SentAt;
        unsigned Id = 0; // 0 until the service has answered
    };
    std::map<std::string, TEntry> FTexts;
};

class TDesktopNotifier : public QObject {
    Q_OBJECT
public:
    explicit TDesktopNotifier(QObject* Parent = nullptr);

    // Whether a notification service runs (or can be started) on the
    // session bus.
    bool ServiceAvailable() const;
    // Shows Text as a notification titled "Velmarin", unless the same text
    // is on screen already. False when there is no service to show it:
    // the caller shows it some other way.
    bool Notify(const std::string& Text);
    // Where a text goes whose notification the service refused after all.
    std::function<void(const std::string& Text)> Fallback;

private slots:
    void NotificationClosed(uint Id, uint Reason);

private:
    void Answered(QDBusPendingCallWatcher* Call, const std::string& Text);

    TNotificationLedger FLedger;
    bool FConnected = false;
};

// Where news that is not an error goes (a port that was taken is free
// again): a notification while the window is not on screen, nothing
// otherwise, since the log says it too. Replaced the way the error display
// is (platform/errors.h); by default nothing is shown.
using TNoticeDisplay = std::function<void(const std::string& Text)>;
TNoticeDisplay SetNoticeDisplay(TNoticeDisplay Display);
void ShowNotice(const std::string& Text);
