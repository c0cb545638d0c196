// The activity log: line format and the selection that follows new lines.

#include "tests/ui/ui_fixture.h"

#include <QLocale>
#include <QRegularExpression>

namespace {

using namespace uitest;

class ActivityLog : public TWindowTest {
protected:
    TfrmMain& Window()
    {
        frmMain = std::make_unique<TfrmMain>(TfrmMain::TDeferFormCreate{});
        return *frmMain;
    }
    void AddLines(int Count)
    {
        for (int i = 0; i < Count; ++i)
            frmMain->LogMessage("line " + std::to_string(frmMain->Log->count() + 1));
    }
};

TEST_F(ActivityLog, FirstLineIsSelectedAndABurstKeepsTheLastSelected)
{
    TfrmMain& m = Window();
    ASSERT_EQ(m.Log->currentRow(), -1);
    AddLines(1);
    EXPECT_EQ(m.Log->currentRow(), 0);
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

TEST_F(ActivityLog, LinesAreThirteenPixelsApart)
{
    TfrmMain& m = Window();
    // A style or font that would make taller rows does not change it.
    QFont large = m.Log->font();
    large.setPixelSize(24);
    m.Log->setFont(large);
    m.show();
    AddLines(3);
    const QRect first = m.Log->visualItemRect(m.Log->item(0));
    const QRect third = m.Log->visualItemRect(m.Log->item(2));
    EXPECT_EQ(first.height(), TfrmMain::LogItemHeight);
    EXPECT_EQ(third.top() - first.top(), 2 * TfrmMain::LogItemHeight);
    EXPECT_GT(first.width(), 100) << "a line keeps its width";
}

TEST_F(ActivityLog, LineIsBracketedTimeTwoSpacesAndTheTextAsGiven)
{
    TfrmMain& m = Window();
    m.LogMessage(" lead and  inner  ");
    const QString line = m.Log->item(0)->text();
    const QRegularExpression shape(QStringLiteral("^\\[([^\\]]+)\\]  (.*)$"));
    const QRegularExpressionMatch match = shape.match(line);
    ASSERT_TRUE(match.hasMatch()) << line.toStdString();
    EXPECT_EQ(match.captured(2), " lead and  inner  ");
    const QLocale locale = QLocale::system();
    const QString time = match.captured(1);
    EXPECT_TRUE(locale.toTime(time, LogTimeFormat(locale)).isValid()) << time.toStdString();
    EXPECT_EQ(time, time.trimmed());
}

TEST_F(ActivityLog, LinesKeepEightBitText)
{
    TfrmMain& m = Window();
    m.LogMessage("Stra\xc3\x9f" "e");
    EXPECT_TRUE(m.Log->item(0)->text().endsWith(QString::fromUtf8("Stra\xc3\x9f" "e")));
}

struct FormatCase {
    const char* Long;
    const char* Logged;
};

TEST(LogTime, TheZoneIsDroppedFromTheLongFormat)
{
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
        const QString formatted = locale.toString(QTime(13, 4, 5), format);
        EXPECT_FALSE(formatted.contains(QStringLiteral("UTC")) || formatted.contains(QStringLiteral("GMT")))
            << formatted.toStdString();
        EXPECT_TRUE(locale.toTime(formatted, format).isValid()) << formatted.toStdString();
    }
}

} // namespace
