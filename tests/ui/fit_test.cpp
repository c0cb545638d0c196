// Nothing is clipped: at scale factors 1, 1.5 and 2, at a larger font DPI
// and with a wide font, each label's and button's size hint fits the room
// it has, and the main window stays on the screen.

#include "tests/ui/ui_fixture.h"
#include "ui/FormStyle.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QScreen>

namespace {

using namespace uitest;

// The widgets of Window that do not get the room their contents need.
std::vector<std::string> Clipped(const QWidget& Window)
{
    std::vector<std::string> clipped;
    for (QWidget* w : Window.findChildren<QWidget*>()) {
        if (!w->isVisible() || w->window() != &Window)
            continue;
        const bool text = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w);
        const bool field = qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w);
        if (!text && !field)
            continue;
        const QSize need = text ? w->sizeHint() : w->minimumSizeHint();
        const QSize room = w->size();
        bool fits = true;
        if (w->hasHeightForWidth())
            fits = w->heightForWidth(room.width()) <= room.height();
        else
            fits = need.width() <= room.width() && need.height() <= room.height();
        if (!fits)
            clipped.push_back(w->objectName().toStdString() + " needs " + std::to_string(need.width()) + "x" +
                              std::to_string(need.height()) + ", has " + std::to_string(room.width()) + "x" +
                              std::to_string(room.height()));
    }
    return clipped;
}

class Fit : public TWindowTest {
protected:
    void ShowAll(const QFont* Font = nullptr)
    {
        TfrmMain& m = Start(); // first start: the guide is up too
        if (Font)
            for (QWidget* w : std::initializer_list<QWidget*>{&m, frmSettings.get(), frmAboutBox.get()})
                w->setFont(*Font);
        m.mnuFileSettings->trigger();
        m.mnuHelpAbout->trigger();
        QCoreApplication::processEvents();
    }
    // A dialog with a very wide font may need more room than a small
    // screen has; the main window always fits, as its log gives way.
    void ExpectNothingClipped(bool DialogsOnScreen = true)
    {
        for (QWidget* w : std::initializer_list<QWidget*>{frmMain.get(), frmSettings.get(), frmAboutBox.get()}) {
            SCOPED_TRACE(w->objectName().toStdString());
            EXPECT_EQ(Clipped(*w), std::vector<std::string>{});
            const QRect screen = w->screen()->availableGeometry();
            if (w != frmMain.get() && !DialogsOnScreen)
                continue;
            EXPECT_TRUE(screen.contains(w->frameGeometry()))
                << "window " << w->frameGeometry().width() << "x" << w->frameGeometry().height() << " screen "
                << screen.width() << "x" << screen.height();
        }
    }
};

TEST_F(Fit, NothingIsClippedAtThisScale)
{
    ShowAll();
    ExpectNothingClipped();
}

TEST_F(Fit, NothingIsClippedWithAWideFont)
{
    for (int pixels : {16, 22}) {
        SCOPED_TRACE(pixels);
        QFont wide = QApplication::font();
        wide.setPixelSize(pixels);
        wide.setStretch(QFont::UltraExpanded);
        wide.setLetterSpacing(QFont::PercentageSpacing, 130);
        ShowAll(&wide);
        ExpectNothingClipped(/*DialogsOnScreen=*/false);
        Stop();
    }
}

// The same cases again in a process of their own for each scale: the scale
// factor is read once, when the application starts.
TEST(FitAtScale, NothingIsClippedAtScaleFactorsAndFontDpi)
{
    const std::pair<const char*, const char*> settings[] = {
        {"QT_SCALE_FACTOR", "1"}, {"QT_SCALE_FACTOR", "1.5"}, {"QT_SCALE_FACTOR", "2"}, {"QT_FONT_DPI", "144"}};
    for (const auto& [name, value] : settings) {
        SCOPED_TRACE(std::string(name) + "=" + value);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(name), QString::fromLatin1(value));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=Fit.*")});
        ASSERT_TRUE(child.waitForFinished(120000));
        const QByteArray output = child.readAll();
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 2 tests")) << output.toStdString();
    }
}

} // namespace
