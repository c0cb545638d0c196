#pragma once

// Scratch directories, raw file access and a stand-in for the main window,
// for the settings tests.

#include <algorithm>
#include <concepts>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings/apply_settings.h"

namespace settingstest {

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class TScratchDirectory {
public:
    TScratchDirectory()
    {
        std::string Template = (std::filesystem::temp_directory_path() / "velmarin-settings-XXXXXX").string();
        if (::mkdtemp(Template.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed for " + Template);
        FPath = Template;
    }
    TScratchDirectory(const TScratchDirectory&) = delete;
    TScratchDirectory& operator=(const TScratchDirectory&) = delete;
    ~TScratchDirectory()
    {
        std::error_code Ignored;
        std::filesystem::remove_all(FPath, Ignored);
    }

    const std::filesystem::path& Path() const { return FPath; }
    std::string operator/(const std::string& Name) const { return (FPath / Name).string(); }

private:
    std::filesystem::path FPath;
};

// Puts the test's working directory back however the test ends, so one
// failing case cannot move the others.
class TWorkingDirectoryScope {
public:
    TWorkingDirectoryScope() : FSaved(std::filesystem::current_path()) {}
    TWorkingDirectoryScope(const TWorkingDirectoryScope&) = delete;
    TWorkingDirectoryScope& operator=(const TWorkingDirectoryScope&) = delete;
    ~TWorkingDirectoryScope()
    {
        std::error_code Ignored;
        std::filesystem::current_path(FSaved, Ignored);
    }

private:
    std::filesystem::path FSaved;
};

inline void WriteBytes(const std::string& Path, const std::string& Bytes)
{
    std::ofstream File(Path, std::ios::binary | std::ios::trunc);
    File.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    if (!File)
        throw std::runtime_error("cannot write " + Path);
}

inline std::string ReadBytes(const std::string& Path)
{
    std::ifstream File(Path, std::ios::binary);
    if (!File)
        throw std::runtime_error("cannot read " + Path);
    return std::string(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

// The names in Directory, sorted.
inline std::vector<std::string> EntriesOf(const std::filesystem::path& Directory)
{
    std::vector<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(Directory))
        Names.push_back(Entry.path().filename().string());
    std::sort(Names.begin(), Names.end());
    return Names;
}

// The rows of the case tables are named by a Label; gtest prints a row as
// its label. A test file brings this in with "using settingstest::PrintTo;"
// next to its tables, where gtest looks for a PrintTo of their types.
template <typename TCase>
    requires requires(const TCase& Case) {
        { Case.Label } -> std::convertible_to<const char*>;
    }
void PrintTo(const TCase& Case, std::ostream* Out)
{
    *Out << Case.Label;
}

} // namespace settingstest

namespace settingstest {

// The main window as applying the settings sees it. The listener behaves
// like the real one: activating an active listener does nothing, and a
// listener that cannot get its port stays inactive.
class TFakeApplyTarget : public TApplyTarget {
public:
    bool PortFree = true;

    bool Active = false;
    int ActivateCalls = 0;
    int Opens = 0;
    // The port the listener opens on, and every move asked for.
    int Port = 25;
    bool CanMove = true;
    std::vector<int> Moves;
    int Closes = 0;

    struct TItem {
        int Sets = 0;
        bool Enabled = false;
        bool Checked = false;
    };
    TItem FileEnabled;
    TItem FileHideSender;

    void ActivateListener() override
    {
        ++ActivateCalls;
        if (Active || !PortFree)
            return;
        Active = true;
        ++Opens;
    }
    bool ListenerActive() const override { return Active; }
    bool MoveListener(int NewPort) override
    {
        if (!CanMove)
            return false;
        Moves.push_back(NewPort);
        Port = NewPort;
        if (Active) {
            Active = false;
            ++Closes;
        }
        return true;
    }
    void SetFileEnabledItem(bool Enabled, bool Checked) override { Set(FileEnabled, Enabled, Checked); }
    void SetFileHideSenderItem(bool Enabled, bool Checked) override { Set(FileHideSender, Enabled, Checked); }

private:
    static void Set(TItem& Item, bool Enabled, bool Checked)
    {
        ++Item.Sets;
        Item.Enabled = Enabled;
        Item.Checked = Checked;
    }
};

} // namespace settingstest
