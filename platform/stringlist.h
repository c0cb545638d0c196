#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A string list file that could not be read or written. The text names the
// file and the reason, ready to be shown to the user as it is.
class EStringListFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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
    // CR or at a lone LF; a zero byte ends the text. A break at the very end
    // does not start another line.
    void SetText(std::string_view Text);
    // Every line followed by CR LF.
    std::string GetText() const;

    // Replaces the lines with the file's. Throws EStringListFileError and
    // keeps the current lines when the file cannot be read.
    void LoadFromFile(const std::string& Path);

    // Writes GetText() to Path. The text goes into a new file beside Path,
    // which is flushed to the disk and then renamed over Path, so Path
    // always holds either the old text or the new one, whole. A symbolic
    // link at Path is followed, so the file it points to is the one
    // replaced. Throws EStringListFileError on failure; Path is then left
    // as it was.
    void SaveToFile(const std::string& Path) const;

private:
    std::vector<std::string> FLines;
};
