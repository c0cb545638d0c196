/*
 * Tests TStringList, the line list that holds the settings file. SetText splits at CR, LF or CRLF
 * and keeps zero bytes and bytes above 0x7F, while GetText ends every line with CRLF. Edits keep
 * order and check their index, and names run up to the first "=" with ASCII-only case folding. The
 * file tests check that a failed LoadFromFile names the path and keeps the old lines. They also
 * check that SaveToFile replaces the file whole while keeping its permissions, following a
 * symbolic link and passing over leftovers under temporary names.
 */
#include "platform/stringlist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/settings/settings_test_support.h"

namespace {

using namespace std::string_literals;
using settingstest::EntriesOf;
using settingstest::PrintTo;
using settingstest::ReadBytes;
using settingstest::TScratchDirectory;
using settingstest::WriteBytes;

// Copies the lines out through operator[] so that rows compare as vectors, zero bytes included.
std::vector<std::string> LinesOf(const TStringList& List)
{
    std::vector<std::string> Lines;
    for (int I = 0; I < List.Count(); ++I)
        Lines.push_back(List[I]);
    return Lines;
}

// Builds the list with Add alone, so these checks do not depend on the splitting that SetText
// does.
TStringList ListOf(const std::vector<std::string>& Lines)
{
    TStringList List;
    for (const std::string& Line : Lines)
        List.Add(Line);
    return List;
}

struct TTextCase {
    const char* Label;
    std::string Text;
    std::vector<std::string> Lines;
};

class StringListText : public ::testing::TestWithParam<TTextCase> {};

TEST_P(StringListText, SplitsAtEveryKindOfLineEnd)
{
    TStringList List;
    // This line must be gone afterwards: SetText replaces the list rather than appending to it.
    List.Add("left over from before");
    List.SetText(GetParam().Text);
    EXPECT_EQ(LinesOf(List), GetParam().Lines);
}

// Only CR immediately followed by LF joins into one break, so "a\n\rb" and "a\r\r\nb" each give a,
// an empty line, b. A break at the very end adds no empty line, so "\r\n" alone gives one empty
// line.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringListText,
    ::testing::Values(
        TTextCase{"Empty", "", {}},
        TTextCase{"NoBreakAtEnd", "a", {"a"}},
        TTextCase{"CrLfAtEnd", "a\r\n", {"a"}},
        TTextCase{"MixedBreaks", "a\rb\nc\r\nd", {"a", "b", "c", "d"}},
        TTextCase{"EmptyLinesKept", "a\r\n\r\nb\r\n", {"a", "", "b"}},
        TTextCase{"OnlyABreak", "\r\n", {""}},
        TTextCase{"LfThenCrIsTwoBreaks", "a\n\rb", {"a", "", "b"}},
        TTextCase{"CrThenCrLfIsTwoBreaks", "a\r\r\nb", {"a", "", "b"}},
        TTextCase{"ZeroByteIsPartOfItsLine", "a\r\nb\0c\r\nd"s, {"a", "b\0c"s, "d"}},
        TTextCase{"ZeroByteFirst", "\0a\r\n"s, {"\0a"s}},
        TTextCase{"ZeroBytesAlone", "\0\r\n\0\0"s, {"\0"s, "\0\0"s}},
        TTextCase{"EightBitBytesUntouched", "\xE9t\xE9=\xFF\x80\r\n", {"\xE9t\xE9=\xFF\x80"}}),
    [](const auto& Info) { return std::string(Info.param.Label); });

TEST(StringList, GetTextEndsEveryLineWithCrLf)
{
    EXPECT_EQ(ListOf({}).GetText(), "");
    // A single empty line still gets its CRLF, so it differs from an empty list.
    EXPECT_EQ(ListOf({""}).GetText(), "\r\n");
    EXPECT_EQ(ListOf({"a", "", "b=c"}).GetText(), "a\r\n\r\nb=c\r\n");
}

TEST(StringList, EditsKeepTheOrder)
{
    TStringList List = ListOf({"b", "d"});
    List.Insert(0, "a");
    List.Insert(2, "c");
    List.Insert(List.Count(), "e");
    // Add returns the new line's index: 5, after the five lines a to e.
    EXPECT_EQ(List.Add("f"), 5);
    List.Delete(5);
    EXPECT_EQ(LinesOf(List), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // With Count() at 5, Insert accepts 0 to 5 and Delete 0 to 4, so both calls are out of range.
    EXPECT_THROW(List.Insert(7, "x"), std::out_of_range);
    EXPECT_THROW(List.Delete(5), std::out_of_range);
    List.Clear();
    EXPECT_EQ(List.Count(), 0);
}

TEST(StringList, NamesAndValues)
{
    TStringList List = ListOf({"SMTPHost", "=no name", "Key=v=w", "kEY=second", "\xC9T\xC9=x", "Key="});

    // A line without "=" has no name, however much it looks like one.
    EXPECT_EQ(List.IndexOfName("SMTPHost"), -1);
    EXPECT_EQ(List.Names(0), "");
    EXPECT_EQ(List.ValueFromIndex(0), "");

    // "=no name" has the empty name, so looking up "" finds index 1.
    EXPECT_EQ(List.IndexOfName(""), 1);
    EXPECT_EQ(List.ValueFromIndex(1), "no name");

    // ASCII case folds; the first line with the name wins.
    EXPECT_EQ(List.IndexOfName("key"), 2);
    EXPECT_EQ(List.IndexOfName("KEY"), 2);
    // Names gives the line's own spelling, not the spelling searched for.
    EXPECT_EQ(List.Names(3), "kEY");
    EXPECT_EQ(List.ValueFromIndex(2), "v=w");

    // Bytes beyond ASCII compare exactly.
    EXPECT_EQ(List.IndexOfName("\xC9T\xC9"), 4);
    EXPECT_EQ(List.IndexOfName("\xE9t\xE9"), -1);
    // The ASCII letter between the high bytes folds, while the high bytes themselves must match
    // exactly.
    EXPECT_EQ(List.IndexOfName("\xC9t\xC9"), 4);

    EXPECT_EQ(List.ValueFromIndex(5), "");
    EXPECT_EQ(List.IndexOfName("Ke"), -1);
    // Neither a prefix of a name nor text reaching past the "=" matches.
    EXPECT_EQ(List.IndexOfName("Key=v"), -1);
}

TEST(StringListFile, LoadReadsBytesAsTheyAre)
{
    TScratchDirectory Dir;
    WriteBytes(Dir / "list.txt", "one\r\ntwo\rthree\n\xFE=\x01\r\n\0after"s);
    TStringList List;
    List.LoadFromFile(Dir / "list.txt");
    // A lone CR and a lone LF each break, and the zero byte starts the last line instead of ending
    // the read.
    EXPECT_EQ(LinesOf(List), (std::vector<std::string>{"one", "two", "three", "\xFE=\x01", "\0after"s}));
    EXPECT_EQ(List.FileName(), Dir / "list.txt");
}

TEST(StringListFile, FailedLoadNamesTheFileAndKeepsTheLines)
{
    TScratchDirectory Dir;
    std::filesystem::create_directory(Dir.Path() / "a directory");
    // A missing path and a directory both fail to load.
    for (const std::string& Path : {Dir / "missing.txt", Dir / "a directory"}) {
        SCOPED_TRACE(Path);
        TStringList List = ListOf({"kept"});
        try {
            List.LoadFromFile(Path);
            ADD_FAILURE() << "no error";
        } catch (const EStringListFileError& Error) {
            EXPECT_NE(std::string(Error.what()).find(Path), std::string::npos) << Error.what();
        }
        // A failed load leaves the earlier lines exactly as they were.
        EXPECT_EQ(LinesOf(List), std::vector<std::string>{"kept"});
    }
}

TEST(StringListFile, SaveWritesExactlyTheLinesAndLeavesNothingElse)
{
    TScratchDirectory Dir;
    // The old text is longer than the new, so any byte of it left past the new end would show in
    // the comparison.
    WriteBytes(Dir / "list.txt", "an older, longer text that must not shine through\r\n");
    ListOf({"a=1", "", "\xFF"}).SaveToFile(Dir / "list.txt");
    EXPECT_EQ(ReadBytes(Dir / "list.txt"), "a=1\r\n\r\n\xFF\r\n");
    // Only list.txt remains, so nothing else written during the save is left beside it.
    EXPECT_EQ(EntriesOf(Dir.Path()), std::vector<std::string>{"list.txt"});
}

TEST(StringListFile, SaveKeepsTheFilesPermissions)
{
    TScratchDirectory Dir;
    WriteBytes(Dir / "list.txt", "old\r\n");
    ::chmod((Dir / "list.txt").c_str(), 0640);
    ListOf({"new"}).SaveToFile(Dir / "list.txt");
    struct stat Status;
    ASSERT_EQ(::stat((Dir / "list.txt").c_str(), &Status), 0);
    // Masking with 07777 keeps just the permission bits, leaving out the file-type bits of
    // st_mode.
    EXPECT_EQ(Status.st_mode & 07777, 0640u);
}

TEST(StringListFile, SaveThroughASymbolicLinkReplacesTheFileNotTheLink)
{
    TScratchDirectory Dir;
    std::filesystem::create_directory(Dir.Path() / "real");
    WriteBytes(Dir / "real/list.txt", "old\r\n");
    std::filesystem::create_symlink("real/list.txt", Dir.Path() / "link.txt");
    ListOf({"new"}).SaveToFile(Dir / "link.txt");
    EXPECT_TRUE(std::filesystem::is_symlink(Dir.Path() / "link.txt"));
    EXPECT_EQ(ReadBytes(Dir / "real/list.txt"), "new\r\n");
    // The target in real/ is replaced and nothing else is left in that directory.
    EXPECT_EQ(EntriesOf(Dir.Path() / "real"), std::vector<std::string>{"list.txt"});
}

TEST(StringListFile, SaveIsNotBlockedByWhatALostSaveLeftBehind)
{
    // Whatever sits under the names a save might pick for its new file
    // (here: directories, which cannot be opened for writing) stays alone.
    TScratchDirectory Dir;
    WriteBytes(Dir / "list.txt", "old\r\n");
    // Directories at list.txt.tmp. followed by the process id, and the same name with ".1" added,
    // occupy those names before the save.
    std::string Base = Dir / ("list.txt.tmp." + std::to_string(::getpid()));
    std::filesystem::create_directory(Base);
    std::filesystem::create_directory(Base + ".1");
    ListOf({"new"}).SaveToFile(Dir / "list.txt");
    EXPECT_EQ(ReadBytes(Dir / "list.txt"), "new\r\n");
    // Three entries: the saved file and the two directories, still in place.
    EXPECT_EQ(EntriesOf(Dir.Path()).size(), 3u);
}

} // namespace
