/*
 * Shows texts as desktop notifications over the session D-Bus and keeps a ledger so that one text
 * is not on screen twice at once. Notify consults the ledger, then checks for the service, then
 * sends the call asynchronously and records the text as sent. The answer either records the
 * notification's id or, on error, forgets the text and passes it to Fallback. The service's
 * NotificationClosed signals remove entries by id. ShowNotice routes notices through a
 * process-wide display that can be replaced.
 */
#include "ui/Notifications.h"

#include "platform/errors.h"

#include <QDBusConnection>
#include <QDBusReply>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <utility>

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
// A call the service does not answer in this time has failed.
constexpr int CallTimeoutMs = 5000;

TNoticeDisplay& NoticeDisplay()
{
    // Created on first use and shared by SetNoticeDisplay and ShowNotice.
    static TNoticeDisplay display;
    return display;
}

QString FromBytes(const std::string& Text)
{
    // The length is passed explicitly, so a zero byte inside Text does not cut it short.
    return QString::fromLocal8Bit(Text.data(), static_cast<qsizetype>(Text.size()));
}

} // namespace

// ---------------------------------------------------------------------------
// TNotificationLedger

bool TNotificationLedger::OnScreen(const std::string& Text, TClock::time_point Now) const
{
    const auto found = FTexts.find(Text);
    // An entry sent more than ten minutes ago no longer counts, but it stays in the map until Sent
    // replaces it or it is erased.
    return found != FTexts.end() && Now - found->second.SentAt < ForgetAfter;
}

void TNotificationLedger::Sent(const std::string& Text, TClock::time_point Now)
{
    // The id returns to 0 until the service's answer arrives.
    FTexts[Text] = TEntry{Now, 0};
}

void TNotificationLedger::Shown(const std::string& Text, unsigned Id)
{
    const auto found = FTexts.find(Text);
    // An answer for a text already forgotten is dropped.
    if (found != FTexts.end())
        found->second.Id = Id;
}

void TNotificationLedger::Closed(unsigned Id)
{
    // A linear search by id; ids no entry holds are ignored.
    for (auto entry = FTexts.begin(); entry != FTexts.end(); ++entry) {
        if (entry->second.Id == Id) {
            FTexts.erase(entry);
            return;
        }
    }
}

void TNotificationLedger::Failed(const std::string& Text)
{
    FTexts.erase(Text);
}

// ---------------------------------------------------------------------------
// TDesktopNotifier

TDesktopNotifier::TDesktopNotifier(QObject* Parent)
    : QObject(Parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // FConnected stays false without a bus or a subscription, and ServiceAvailable then always
    // reports false.
    if (bus.isConnected())
        FConnected = bus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                                 SLOT(NotificationClosed(uint, uint)));
}

bool TDesktopNotifier::ServiceAvailable() const
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!FConnected || !bus.isConnected() || !bus.interface())
        return false;
    QDBusConnectionInterface* daemon = bus.interface();
    if (daemon->isServiceRegistered(Service))
        return true;
    // An activatable service counts too: the bus starts it for the call.
    const QDBusReply<QStringList> activatable = daemon->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(Service);
}

bool TDesktopNotifier::Notify(const std::string& Text)
{
    const auto now = TNotificationLedger::TClock::now();
    if (FLedger.OnScreen(Text, now))
        return true;
    if (!ServiceAvailable())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints,
    // expire_timeout (-1: the service's own).
    call << QStringLiteral("Velmarin") << 0u << QStringLiteral("velmarin") << QStringLiteral("Velmarin")
         << FromBytes(Text) << QStringList() << QVariantMap() << -1;
    // Recorded before the answer arrives, so a repeat sent in the meantime is suppressed.
    FLedger.Sent(Text, now);
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, CallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, Text](QDBusPendingCallWatcher* Call) { Guarded([&] { Answered(Call, Text); }); });
    return true;
}

void TDesktopNotifier::Answered(QDBusPendingCallWatcher* Call, const std::string& Text)
{
    // Deleted later, not at once, because this runs inside the watcher's own signal.
    Call->deleteLater();
    const QDBusPendingReply<uint> reply = *Call;
    if (reply.isError()) {
        // The service went away between the look and the call: the text
        // still has to reach the user.
        FLedger.Failed(Text);
        if (Fallback)
            Fallback(Text);
        return;
    }
    // The reply carries the id that NotificationClosed will report.
    FLedger.Shown(Text, reply.value());
}

void TDesktopNotifier::NotificationClosed(uint Id, uint)
{
    FLedger.Closed(Id);
}

// ---------------------------------------------------------------------------
// Notices

TNoticeDisplay SetNoticeDisplay(TNoticeDisplay Display)
{
    // Returns the previous display so the caller can restore it.
    return std::exchange(NoticeDisplay(), std::move(Display));
}

void ShowNotice(const std::string& Text)
{
    // With no display set, the notice is dropped.
    if (NoticeDisplay())
        NoticeDisplay()(Text);
}
