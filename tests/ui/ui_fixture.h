#pragma once

// What every window test needs: its own empty working directory (the
// settings file lives there), a recorder in place of the error boxes, and a
// main window whose listener and gateway use free high ports and whose
// waits return at once.

#include "platform/errors.h"
#include "tests/support/peer.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"
#include "ui/Unit3.h"

#include <QDir>
#include <QListWidget>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace uitest {

class TWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        FSavedDir = std::filesystem::current_path();
        std::filesystem::current_path(FDir.path().toStdString());
        FPreviousDisplay = SetErrorDisplay([this](const std::string& Text) { Errors.push_back(Text); });
        // The autostart entry goes to this test's own config directory,
        // never the user's.
        FSavedConfigHome = qgetenv("XDG_CONFIG_HOME");
        FHadConfigHome = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(ConfigHome()));
    }

    void TearDown() override
    {
        // The windows go first: the main window's shutdown still saves into
        // this directory and may report to the recorder.
        frmAboutBox.reset();
        frmSettings.reset();
        frmMain.reset();
        SetErrorDisplay(FPreviousDisplay);
        std::filesystem::current_path(FSavedDir);
        if (FHadConfigHome)
            qputenv("XDG_CONFIG_HOME", FSavedConfigHome);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }

    std::string Dir() const { return FDir.path().toStdString(); }
    std::string IniPath() const { return Dir() + "/Velmarin.ini"; }
    // $XDG_CONFIG_HOME while the test runs.
    std::string ConfigHome() const { return FConfig.path().toStdString(); }

    void WriteIni(const std::string& Bytes) const
    {
        std::ofstream(IniPath(), std::ios::binary) << Bytes;
    }

    // The settings file's bytes; "<none>" while there is no file.
    std::string ReadIni() const
    {
        std::ifstream in(IniPath(), std::ios::binary);
        if (!in)
            return "<none>";
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Builds the three windows the way the program does, except that the
    // relay is pointed at free high ports and does not sleep, and the
    // desktop is taken to have a tray unless HaveTray is false.
    TfrmMain& Start(bool HaveTray = true)
    {
        frmMain = std::make_unique<TfrmMain>(TfrmMain::TDeferFormCreate{});
        frmMain->Relay.Hook.Port = testsupport::FreePort();
        frmMain->Relay.GatewayPort = testsupport::FreePort();
        frmMain->Relay.Wait = [this](int Milliseconds) { Waits.push_back(Milliseconds); };
        frmMain->TrayAvailable = [HaveTray] { return HaveTray; };
        Guarded([this] { frmMain->FormCreate(frmMain.get()); });
        frmSettings = std::make_unique<TfrmSettings>(*frmMain);
        frmAboutBox = std::make_unique<TfrmAboutBox>();
        frmMain->frmSettings = frmSettings.get();
        frmMain->frmAboutBox = frmAboutBox.get();
        return *frmMain;
    }

    // Ends the program's windows as the end of the program does: the main
    // window is destroyed, and with it FormDestroy runs.
    void Stop()
    {
        frmAboutBox.reset();
        frmSettings.reset();
        frmMain.reset();
    }

    // The log lines without their time stamps, the batch still waiting
    // included (it is added to the list first).
    std::vector<std::string> LogTexts() const
    {
        frmMain->FlushLog();
        std::vector<std::string> texts;
        for (int i = 0; i < frmMain->Log->count(); ++i) {
            const QString line = frmMain->Log->item(i)->text();
            const qsizetype end = line.indexOf(QStringLiteral("]  "));
            texts.push_back(line.mid(end + 3).toStdString());
        }
        return texts;
    }

    std::unique_ptr<TfrmMain> frmMain;
    std::unique_ptr<TfrmSettings> frmSettings;
    std::unique_ptr<TfrmAboutBox> frmAboutBox;
    std::vector<std::string> Errors;
    std::vector<int> Waits;

private:
    QTemporaryDir FDir;
    QTemporaryDir FConfig;
    std::filesystem::path FSavedDir;
    QByteArray FSavedConfigHome;
    bool FHadConfigHome = false;
    TErrorDisplay FPreviousDisplay;
};

// The lines a file gains after the first three, with their defaults, in
// the order every file gets them.
inline const std::string LaterDefaultLines = "SMTPPort=25\r\nSMTPSecurity=none\r\nSMTPCAFile=\r\nListenPort=25\r\n";
inline const std::string DefaultIni = "SMTPHost=\r\nHideEnabled=1\r\nHideSender=0\r\n" + LaterDefaultLines;
inline const std::string ServerWarning = "Warning: Server name not loaded.  Use File->Settings to fix.";
inline const std::string MaskingWarning = "Warning: Address masking is NOT enabled.";
inline const std::string MaskingEnabled = "Address masking enabled.";

} // namespace uitest
