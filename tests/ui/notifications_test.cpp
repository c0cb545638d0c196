// Which texts count as on screen: from the Notify call until the service
// says that notification closed, so that a repeated error is shown once
// while it can still be read, and again once it is gone.

#include "ui/Notifications.h"

#include <gtest/gtest.h>

namespace {

using TClock = TNotificationLedger::TClock;

TEST(NotificationLedger, ATextIsOnScreenFromItsCallUntilItsNotificationCloses)
{
    TNotificationLedger ledger;
    const auto now = TClock::now();
    EXPECT_FALSE(ledger.OnScreen("refused", now));
    ledger.Sent("refused", now);
    // Before the service has even answered with an id.
    EXPECT_TRUE(ledger.OnScreen("refused", now));
    ledger.Shown("refused", 7);
    ledger.Sent("port in use", now);
    ledger.Shown("port in use", 8);
    // Another notification's close leaves it alone.
    ledger.Closed(8);
    EXPECT_TRUE(ledger.OnScreen("refused", now));
    EXPECT_FALSE(ledger.OnScreen("port in use", now));
    ledger.Closed(7);
    EXPECT_FALSE(ledger.OnScreen("refused", now));
}

TEST(NotificationLedger, AFailedCallOrAServiceThatNeverSaysIsForgotten)
{
    TNotificationLedger ledger;
    const auto now = TClock::now();
    ledger.Sent("refused", now);
    ledger.Failed("refused");
    EXPECT_FALSE(ledger.OnScreen("refused", now));

    ledger.Sent("refused", now);
    ledger.Shown("refused", 3);
    EXPECT_TRUE(ledger.OnScreen("refused", now + TNotificationLedger::ForgetAfter - std::chrono::seconds(1)));
    EXPECT_FALSE(ledger.OnScreen("refused", now + TNotificationLedger::ForgetAfter));
}

TEST(DesktopNotifier, WithoutASessionBusItLeavesTheTextToTheCaller)
{
    // The window tests run without a session bus of their own; where one
    // is reachable this says nothing.
    if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS") || qEnvironmentVariableIsSet("DISPLAY"))
        GTEST_SKIP() << "a session bus may be reachable";
    TDesktopNotifier notifier;
    EXPECT_FALSE(notifier.ServiceAvailable());
    EXPECT_FALSE(notifier.Notify("refused"));
}

} // namespace
