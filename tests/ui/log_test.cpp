// The activity log: line format and the selection that follows new lines.

#include "tests/support/loop.h"
#include "tests/ui/ui_fixture.h"
#include "ui/Notifications.h"

#include <QFontMetrics>
#include <QLocale>
#include <QRegularExpression>

namespace {

using namespace uitest;

// Each test builds its own window through Window(), and the helpers below add lines either flushed
// one by one or held back as a pending burst.
class ActivityLog : public TWindowTest {
protected:
    TfrmMain& Window()
    {
        // Assigning to frmMain destroys any window held before, so a test that loops over cases
        // gets a fresh log each time; the returned reference is only good while frmMain keeps this
        // window.
        frmMain = std::make_unique<TfrmMain>(TfrmMain::TDeferFormCreate{});
        return *frmMain;
    }
    // Count lines, each added to the list on its own, as lines that come
    // further apart than a batch are.
    void AddLines(int Count)
    {
        for (int i = 0; i < Count; ++i) {
            frmMain->LogMessage("line " + std::to_string(frmMain->Log->count() + 1));
            // Flushing each line at once keeps count() current for the next number and delivers
            // every line as its own batch.
            frmMain->FlushLog();
        }
    }
    // Count lines logged in one burst, still waiting for their batch.
    void LogBurst(int Count, const std::string& Prefix)
    {
        // No flush here, so these lines stay pending until the batch timer or an explicit FlushLog
        // delivers them.
        for (int i = 0; i < Count; ++i)
            frmMain->LogMessage(Prefix + std::to_string(i));
    }
    // Returns each listed line without its time stamp: everything through the first "]  " is
    // dropped, so "[13:04:05]  burst 3" gives "burst 3".
    std::vector<std::string> ListedTexts() const
    {
        std::vector<std::string> texts;
        for (int i = 0; i < frmMain->Log->count(); ++i) {
            const QString line = frmMain->Log->item(i)->text();
            texts.push_back(line.mid(line.indexOf(QStringLiteral("]  ")) + 3).toStdString());
        }
        return texts;
    }
};

// What a burst does to the selection, for each place the user left it.
struct BatchCase {
    const char* Name;
    int LinesBefore;
    int SelectedBefore; // -1: none
    int SelectedAfter;  // after a burst of 5
};

TEST_F(ActivityLog, ABurstArrivesInOrderWithTheTimerAndFollowsTheLastLineAsLineByLineWould)
{
    // Traced: "LastLineSelected" has rows 0 to 2 with row 2 current, and 5 more lines make row 3 +
    // 5 - 1 = 7 current; an earlier row or no row stays as it was; an empty log selects the
    // burst's last row, 4.
    const BatchCase cases[] = {
        {"EmptyLog", 0, -1, 4},
        {"LastLineSelected", 3, 2, 7},
        {"EarlierLineSelected", 3, 1, 1},
        {"NothingSelectedInAFullLog", 3, -1, -1},
    };
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TfrmMain& m = Window();
        AddLines(c.LinesBefore);
        // setCurrentRow(-1) leaves no row current, which the cases marked -1 rely on.
        m.Log->setCurrentRow(c.SelectedBefore);
        LogBurst(5, "burst ");
        // Nothing is laid out per line: the burst waits for its batch.
        EXPECT_EQ(m.Log->count(), c.LinesBefore);
        // No FlushLog here: the batch timer itself has to deliver the burst, within five seconds
        // of running the event loop.
        ASSERT_TRUE(testsupport::RunLoopUntil([&] { return m.Log->count() == c.LinesBefore + 5; },
                                              std::chrono::seconds(5)));
        EXPECT_EQ(m.Log->currentRow(), c.SelectedAfter);
        const std::vector<std::string> texts = ListedTexts();
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(texts[c.LinesBefore + i], "burst " + std::to_string(i));
        // Destroys this window before the next case, so no pending timer from one case can fire
        // into the next.
        frmMain.reset();
    }
}

// Three bursts of 100 lines, each flushed at once; after each flush the last row, 99, 199 and then
// 299, must be current. Row 150 lies in the second burst at offset 50, hence "b1 50".
TEST_F(ActivityLog, BatchesOneAfterAnotherKeepFollowing)
{
    TfrmMain& m = Window();
    for (int batch = 0; batch < 3; ++batch) {
        LogBurst(100, "b" + std::to_string(batch) + " ");
        m.FlushLog();
        EXPECT_EQ(m.Log->currentRow(), m.Log->count() - 1);
    }
    EXPECT_EQ(m.Log->count(), 300);
    EXPECT_EQ(ListedTexts()[150], "b1 50");
}

TEST_F(ActivityLog, ClearingDropsTheLinesStillWaiting)
{
    TfrmMain& m = Window();
    LogBurst(3, "old ");
    m.mnuFileClearLog->trigger();
    // Two batch intervals give any timer started by the burst time to fire; the log must still be
    // empty, so clearing also dropped the pending lines.
    testsupport::RunLoopFor(std::chrono::milliseconds(2 * TfrmMain::LogBatchMs));
    EXPECT_EQ(m.Log->count(), 0);
    m.LogMessage("new");
    m.FlushLog();
    EXPECT_EQ(ListedTexts(), std::vector<std::string>{"new"});
    EXPECT_EQ(m.Log->currentRow(), 0);
}

TEST_F(ActivityLog, RowsAreUniformSoAnAppendMeasuresNoOtherRow)
{
    TfrmMain& m = Window();
    EXPECT_TRUE(m.Log->uniformItemSizes());
}

// The window is shown so the viewport has real geometry; each of three rounds adds 5000 lines, and
// the event loop runs until the last row lies wholly inside the viewport.
TEST_F(ActivityLog, AfterABigBurstTheLastLineIsInView)
{
    TfrmMain& m = Window();
    m.show();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        LogBurst(5000, "many ");
        m.FlushLog();
        // Both the viewport rect and visualItemRect are in viewport coordinates, so contains()
        // compares like with like.
        const QRect viewport = m.Log->viewport()->rect();
        EXPECT_TRUE(testsupport::RunLoopUntil(
            [&] { return viewport.contains(m.Log->visualItemRect(m.Log->item(m.Log->count() - 1))); },
            std::chrono::seconds(10)));
        EXPECT_EQ(m.Log->currentRow(), m.Log->count() - 1);
    }
}

TEST_F(ActivityLog, FirstLineIsSelectedAndABurstKeepsTheLastSelected)
{
    TfrmMain& m = Window();
    ASSERT_EQ(m.Log->currentRow(), -1);
    AddLines(1);
    EXPECT_EQ(m.Log->currentRow(), 0);
    // With 50 lines and nothing picked by the user, the current row follows to 49, and only that
    // one row is selected.
    AddLines(49);
    EXPECT_EQ(m.Log->currentRow(), 49);
    EXPECT_EQ(m.Log->selectedItems().size(), 1);
    EXPECT_TRUE(m.Log->selectedItems().front()->isSelected());
}

TEST_F(ActivityLog, AnEarlierLineTheUserPickedStaysSelected)
{
    TfrmMain& m = Window();
    AddLines(10);
    m.Log->setCurrentRow(2);
    AddLines(1);
    EXPECT_EQ(m.Log->count(), 11);
    EXPECT_EQ(m.Log->currentRow(), 2);
    // Picking the last line again makes the log follow once more.
    m.Log->setCurrentRow(10);
    AddLines(2);
    EXPECT_EQ(m.Log->currentRow(), 12);
}

TEST_F(ActivityLog, LinesAreAtLeastThirteenPixelsApartAndAsTallAsTheFontNeeds)
{
    TfrmMain& m = Window();
    QFont small = m.Log->font();
    small.setPixelSize(8);
    m.Log->setFont(small);
    m.show();
    AddLines(3);
    QRect first = m.Log->visualItemRect(m.Log->item(0));
    QRect third = m.Log->visualItemRect(m.Log->item(2));
    // At an 8-pixel font a row is exactly LogItemHeight tall, and the third row starts two rows
    // below the first, so rows sit edge to edge.
    EXPECT_EQ(first.height(), TfrmMain::LogItemHeight);
    EXPECT_EQ(third.top() - first.top(), 2 * TfrmMain::LogItemHeight);
    EXPECT_GT(first.width(), 100) << "a line keeps its width";

    // A larger desktop font gets rows it fits in, not clipped ones.
    QFont large = m.Log->font();
    large.setPixelSize(24);
    m.Log->setFont(large);
    // Forces a new layout after the font change, so the rects read below reflect the 24-pixel
    // font.
    m.Log->doItemsLayout();
    first = m.Log->visualItemRect(m.Log->item(0));
    third = m.Log->visualItemRect(m.Log->item(2));
    EXPECT_GE(first.height(), QFontMetrics(large).height());
    // Rows stay equal in height at the larger size: the third starts two row heights below the
    // first.
    EXPECT_EQ(third.top() - first.top(), 2 * first.height());
}

TEST_F(ActivityLog, KeepsTheMostRecentLinesOnly)
{
    TfrmMain& m = Window();
    m.show();
    // One batch larger than the log, then single lines on a full log.
    for (int i = 0; i < TfrmMain::LogMaxLines + 50; ++i)
        m.LogMessage("burst " + std::to_string(i));
    m.FlushLog();
    ASSERT_EQ(m.Log->count(), TfrmMain::LogMaxLines);
    // LogMaxLines + 50 lines in one batch keep only the newest LogMaxLines, so "burst 0" to "burst
    // 49" are gone; endsWith skips the time stamp.
    EXPECT_TRUE(m.Log->item(0)->text().endsWith(QStringLiteral("burst 50")));
    for (int i = 0; i < 3; ++i) {
        m.LogMessage("single " + std::to_string(i));
        m.FlushLog();
    }
    ASSERT_EQ(m.Log->count(), TfrmMain::LogMaxLines);
    // Each single line drops one more of the oldest, so after three the first row is "burst 53".
    EXPECT_TRUE(m.Log->item(0)->text().endsWith(QStringLiteral("burst 53")));
    EXPECT_TRUE(m.Log->item(m.Log->count() - 1)->text().endsWith(QStringLiteral("single 2")));
    // Following the last line goes on while the oldest lines drop.
    EXPECT_EQ(m.Log->currentRow(), m.Log->count() - 1);
    m.mnuFileClearLog->trigger();
    EXPECT_EQ(m.Log->count(), 0);
}

TEST_F(ActivityLog, AWarningForTheUserIsMarkedAndAlsoANotice)
{
    TfrmMain& m = Window();
    std::vector<std::string> notices;
    // Notices go to a local vector for this test; the previous display is put back before
    // FlushLog, so the notice must already have been passed on by WarnUser itself.
    const TNoticeDisplay previous = SetNoticeDisplay([&](const std::string& Text) { notices.push_back(Text); });
    m.WarnUser("Message 3: no address found in To, Cc or Bcc");
    SetNoticeDisplay(previous);
    m.FlushLog();
    ASSERT_EQ(m.Log->count(), 1);
    EXPECT_TRUE(m.IsWarningLine(0));
    EXPECT_EQ(notices, std::vector<std::string>{"Message 3: no address found in To, Cc or Bcc"});
}

TEST_F(ActivityLog, AWarningLineIsMarkedAndTheOthersAreNot)
{
    TfrmMain& m = Window();
    m.LogMessage("HookClientConnect");
    m.LogWarning("Message 3: no address found in To, Cc or Bcc");
    m.FlushLog();
    ASSERT_EQ(m.Log->count(), 2);
    EXPECT_FALSE(m.IsWarningLine(0));
    EXPECT_TRUE(m.Log->item(0)->icon().isNull());
    EXPECT_TRUE(m.IsWarningLine(1));
    EXPECT_FALSE(m.Log->item(1)->icon().isNull());
    // A warning line differs from a plain one in both icon and text colour, while its text still
    // follows the usual "]  " prefix.
    EXPECT_NE(m.Log->item(1)->foreground().color(), m.Log->item(0)->foreground().color());
    EXPECT_TRUE(m.Log->item(1)->text().endsWith(QStringLiteral("]  Message 3: no address found in To, Cc or Bcc")));
}

TEST_F(ActivityLog, LineIsBracketedTimeTwoSpacesAndTheTextAsGiven)
{
    TfrmMain& m = Window();
    m.LogMessage(" lead and  inner  ");
    m.FlushLog();
    const QString line = m.Log->item(0)->text();
    // Captures the time between the brackets and, after exactly two spaces, the rest of the line
    // unchanged; the message's own leading, doubled and trailing spaces must survive.
    const QRegularExpression shape(QStringLiteral("^\\[([^\\]]+)\\]  (.*)$"));
    const QRegularExpressionMatch match = shape.match(line);
    ASSERT_TRUE(match.hasMatch()) << line.toStdString();
    EXPECT_EQ(match.captured(2), " lead and  inner  ");
    const QLocale locale = QLocale::system();
    const QString time = match.captured(1);
    // The stamp must parse back as a time with the same locale and format it was written with, and
    // carry no padding inside the brackets.
    EXPECT_TRUE(locale.toTime(time, LogTimeFormat(locale)).isValid()) << time.toStdString();
    EXPECT_EQ(time, time.trimmed());
}

TEST_F(ActivityLog, LinesKeepEightBitText)
{
    TfrmMain& m = Window();
    // The literal is split so that "e" is not read as one more hex digit of the preceding escape;
    // the two-byte UTF-8 sequence must come out decoded as UTF-8.
    m.LogMessage("Stra\xc3\x9f" "e");
    m.FlushLog();
    EXPECT_TRUE(m.Log->item(0)->text().endsWith(QString::fromUtf8("Stra\xc3\x9f" "e")));
}

// Long is a locale's long time format and Logged what WithoutTimeZone must leave of it.
struct FormatCase {
    const char* Long;
    const char* Logged;
};

TEST(LogTime, TheZoneIsDroppedFromTheLongFormat)
{
    // The zone field "t", even as "tttt", goes with the space beside it, whether it leads or
    // trails; a quoted 'at' and formats without a zone stay as given.
    const FormatCase cases[] = {
        {"HH:mm:ss t", "HH:mm:ss"},
        {"h:mm:ss AP t", "h:mm:ss AP"},
        {"t HH:mm:ss", "HH:mm:ss"},
        {"HH:mm:ss tttt", "HH:mm:ss"},
        {"H.mm.ss", "H.mm.ss"},
        {"HH 'at' mm:ss t", "HH 'at' mm:ss"},
        {"ap h:mm:ss t", "ap h:mm:ss"},
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(WithoutTimeZone(QString::fromLatin1(c.Long)).toStdString(), c.Logged) << c.Long;
}

TEST(LogTime, EveryLocaleKeepsSecondsAndLosesItsZone)
{
    for (const char* name : {"C", "en_US", "en_GB", "de_DE", "fr_FR", "ja_JP", "zh_CN", "ar_EG", "fi_FI"}) {
        const QLocale locale(QString::fromLatin1(name));
        const QString format = LogTimeFormat(locale);
        SCOPED_TRACE(name);
        EXPECT_TRUE(format.contains(u's')) << format.toStdString();
        // 13:04:05 shows whether hours run past 12 and whether minutes and seconds are padded; the
        // result must name no zone and parse back with the same format.
        const QString formatted = locale.toString(QTime(13, 4, 5), format);
        EXPECT_FALSE(formatted.contains(QStringLiteral("UTC")) || formatted.contains(QStringLiteral("GMT")))
            << formatted.toStdString();
        EXPECT_TRUE(locale.toTime(formatted, format).isValid()) << formatted.toStdString();
    }
}

} // namespace
