#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A string list file that could not be read or written. The text names the
// file and the reason, ready to be shown to the user as it is.
class EStringListFileError : public std::runtime_error {
public:
    explicit EStringListFileError(const std::string& Text, int Errno = 0)
        : std::runtime_error(Text), FErrno(Errno)
    {
    }
    // The system's error number behind the failure; 0 where the refusal is
    // the list's own (a blocked save, a link to someone else's file).
    int Errno() const { return FErrno; }

private:
    int FErrno;
};

// An ordered list of 8-bit text lines with Name=Value look-up. The bytes of
// a line are kept exactly as they came; nothing is decoded or trimmed.
//
// A line's name is the text before its first "=" and its value the text
// after it. A line without "=" has no name and is never found by name.
class TStringList {
public:
    int Count() const { return static_cast<int>(FLines.size()); }

    const std::string& operator[](int Index) const { return FLines.at(Index); }
    std::string& operator[](int Index) { return FLines.at(Index); }
    const std::string& Strings(int Index) const { return FLines.at(Index); }
    std::string& Strings(int Index) { return FLines.at(Index); }

    // Appends Line and returns its index.
    int Add(std::string Line);
    // Puts Line before the line at Index; Index == Count() appends.
    void Insert(int Index, std::string Line);
    void Delete(int Index);
    // Empties the list; the file name and a save block stay.
    void Clear() { FLines.clear(); }

    // Index of the first line whose name equals Name, ignoring ASCII case;
    // -1 when there is none.
    int IndexOfName(std::string_view Name) const;
    // The name of line Index; empty for a line without "=".
    std::string Names(int Index) const;
    // Everything after the first "=" of line Index; empty for a line
    // without "=".
    std::string ValueFromIndex(int Index) const;

    // Replaces the lines with those of Text. A line ends at CR LF, at a lone
    // CR or at a lone LF. A break at the very end does not start another
    // line. Every other byte, a zero byte too, is part of its line.
    void SetText(std::string_view Text);
    // Every line followed by CR LF.
    std::string GetText() const;

    // Replaces the lines with the file's. Throws EStringListFileError and
    // keeps the current lines when the file cannot be read. Either way
    // FileName() is Path from then on.
    void LoadFromFile(const std::string& Path);

    // Writes GetText() to Path. The text goes into a new file beside Path,
    // which is flushed to the disk and then renamed over Path, so Path
    // always holds either the old text or the new one, whole. The new file
    // gets the old one's mode, and its owner and group: a save that could
    // not keep them (someone else's file, for a user other than root) is
    // refused. A symbolic link at Path is followed, and the file it points
    // to is replaced in its own directory, but only when that file belongs
    // to the user running the save; a link to anybody else's file, or to
    // nothing, is refused with an error naming the link. Only a regular file
    // is ever replaced. New files left beside the target by earlier saves
    // of processes that no longer run are removed first. Throws
    // EStringListFileError on failure or refusal; Path is then left as it
    // was.
    void SaveToFile(const std::string& Path) const;

    // The file of the last LoadFromFile, as an absolute path, whether the
    // read succeeded or not; empty before any. Messages about the lines
    // name it.
    const std::string& FileName() const { return FFileName; }

    // Forbids saving this list: SaveToFile then throws EStringListFileError
    // with Reason and touches no file. For a list that could not be loaded
    // from its file, whose save would replace lines it never saw. An empty
    // Reason lifts the block.
    void BlockSave(std::string Reason) { FSaveBlock = std::move(Reason); }
    const std::string& SaveBlock() const { return FSaveBlock; }

private:
    std::vector<std::string> FLines;
    std::string FFileName;
    std::string FSaveBlock;
};
