#include "platform/stringlist.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view LineBreak = "\r\n";

char AsciiLower(char C)
{
    return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

bool SameTextAscii(std::string_view A, std::string_view B)
{
    if (A.size() != B.size())
        return false;
    for (std::size_t I = 0; I < A.size(); ++I)
        if (AsciiLower(A[I]) != AsciiLower(B[I]))
            return false;
    return true;
}

// The path as the user would look for it: absolute where that can be had.
std::string DisplayPath(const std::string& Path)
{
    std::error_code Error;
    std::filesystem::path Absolute = std::filesystem::absolute(Path, Error);
    return Error ? Path : Absolute.string();
}

[[noreturn]] void ThrowFileError(std::string_view What, const std::string& Path, int Errno)
{
    throw EStringListFileError(std::string(What) + " \"" + DisplayPath(Path) + "\": "
                               + std::system_category().message(Errno));
}

// An owned file descriptor, closed when it goes out of scope.
class TFileDescriptor {
public:
    explicit TFileDescriptor(int Fd) : FFd(Fd) {}
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;
    ~TFileDescriptor() { Close(); }

    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    void Reset(int Fd)
    {
        Close();
        FFd = Fd;
    }
    // Closes now; returns 0 or the errno of a failed close, which for a file
    // just written can be the first report of a failed write.
    int Close()
    {
        if (FFd < 0)
            return 0;
        int Result = ::close(FFd);
        FFd = -1;
        return Result == 0 ? 0 : errno;
    }

private:
    int FFd;
};

// Returns 0 or errno.
int ReadAll(int Fd, std::string& Text)
{
    char Buffer[8192];
    for (;;) {
        ssize_t Count = ::read(Fd, Buffer, sizeof Buffer);
        if (Count > 0)
            Text.append(Buffer, static_cast<std::size_t>(Count));
        else if (Count == 0)
            return 0;
        else if (errno != EINTR)
            return errno;
    }
}

// Returns 0 or errno.
int WriteAll(int Fd, std::string_view Data)
{
    while (!Data.empty()) {
        ssize_t Count = ::write(Fd, Data.data(), Data.size());
        if (Count >= 0)
            Data.remove_prefix(static_cast<std::size_t>(Count));
        else if (errno != EINTR)
            return errno;
    }
    return 0;
}

// Where the new text must end up: the file itself, not a symbolic link to
// it, so that renaming over it keeps the link.
std::string ReplacementTarget(const std::string& Path)
{
    struct stat Status;
    if (::lstat(Path.c_str(), &Status) != 0 || !S_ISLNK(Status.st_mode))
        return Path;
    std::error_code Error;
    std::filesystem::path Resolved = std::filesystem::weakly_canonical(Path, Error);
    return Error ? Path : Resolved.string();
}

// The new file beside Target, created exclusively so that a second save
// running at the same moment, or a leftover of a crashed one, is never
// written into. It has no content yet.
class TReplacementFile {
public:
    explicit TReplacementFile(const std::string& Target) : FTarget(Target) {}
    TReplacementFile(const TReplacementFile&) = delete;
    TReplacementFile& operator=(const TReplacementFile&) = delete;
    ~TReplacementFile()
    {
        FFile.Close();
        if (!FTempPath.empty())
            ::unlink(FTempPath.c_str());
    }

    // Each step returns 0 or errno.
    int Create()
    {
        const std::string Base = FTarget + ".tmp." + std::to_string(::getpid());
        for (int Attempt = 0; Attempt < 100; ++Attempt) {
            std::string Candidate = Attempt == 0 ? Base : Base + "." + std::to_string(Attempt);
            // 0666 lets the umask decide, as for any new file of the user's.
            int Fd = ::open(Candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (Fd >= 0) {
                FFile.Reset(Fd);
                FTempPath = std::move(Candidate);
                return KeepTargetMode();
            }
            if (errno != EEXIST)
                return errno;
        }
        return EEXIST;
    }

    int Write(std::string_view Data) { return WriteAll(FFile.Get(), Data); }

    // Flushes the text to the disk, then puts the file in Target's place.
    int Commit()
    {
        if (::fsync(FFile.Get()) != 0)
            return errno;
        if (int Error = FFile.Close())
            return Error;
        if (::rename(FTempPath.c_str(), FTarget.c_str()) != 0)
            return errno;
        FTempPath.clear();
        SyncDirectory();
        return 0;
    }

private:
    // The user may have narrowed or widened the old file's permissions.
    int KeepTargetMode()
    {
        struct stat Status;
        if (::stat(FTarget.c_str(), &Status) != 0 || !S_ISREG(Status.st_mode))
            return 0;
        return ::fchmod(FFile.Get(), Status.st_mode & 07777) == 0 ? 0 : errno;
    }

    // Makes the rename itself survive a crash. The file is already in place
    // when this runs, so a failure here is not reported as a failed save.
    void SyncDirectory() const
    {
        std::filesystem::path Directory = std::filesystem::path(FTarget).parent_path();
        if (Directory.empty())
            Directory = ".";
        TFileDescriptor Handle(::open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (Handle.Valid())
            ::fsync(Handle.Get());
    }

    std::string FTarget;
    std::string FTempPath;
    TFileDescriptor FFile{-1};
};

} // namespace

int TStringList::Add(std::string Line)
{
    FLines.push_back(std::move(Line));
    return Count() - 1;
}

void TStringList::Insert(int Index, std::string Line)
{
    if (Index < 0 || Index > Count())
        throw std::out_of_range("TStringList::Insert: index out of range");
    FLines.insert(FLines.begin() + Index, std::move(Line));
}

void TStringList::Delete(int Index)
{
    if (Index < 0 || Index >= Count())
        throw std::out_of_range("TStringList::Delete: index out of range");
    FLines.erase(FLines.begin() + Index);
}

int TStringList::IndexOfName(std::string_view Name) const
{
    for (int I = 0; I < Count(); ++I) {
        std::string_view Line = FLines[I];
        std::size_t Equals = Line.find('=');
        if (Equals != std::string_view::npos && SameTextAscii(Line.substr(0, Equals), Name))
            return I;
    }
    return -1;
}

std::string TStringList::Names(int Index) const
{
    const std::string& Line = Strings(Index);
    std::size_t Equals = Line.find('=');
    return Equals == std::string::npos ? std::string() : Line.substr(0, Equals);
}

std::string TStringList::ValueFromIndex(int Index) const
{
    const std::string& Line = Strings(Index);
    std::size_t Equals = Line.find('=');
    return Equals == std::string::npos ? std::string() : Line.substr(Equals + 1);
}

void TStringList::SetText(std::string_view Text)
{
    Text = Text.substr(0, Text.find('\0'));
    std::vector<std::string> Lines;
    std::size_t Start = 0;
    while (Start < Text.size()) {
        std::size_t End = Text.find_first_of("\r\n", Start);
        if (End == std::string_view::npos) {
            Lines.emplace_back(Text.substr(Start));
            break;
        }
        Lines.emplace_back(Text.substr(Start, End - Start));
        bool CrLf = Text[End] == '\r' && End + 1 < Text.size() && Text[End + 1] == '\n';
        Start = End + (CrLf ? 2 : 1);
    }
    FLines = std::move(Lines);
}

std::string TStringList::GetText() const
{
    std::size_t Size = 0;
    for (const std::string& Line : FLines)
        Size += Line.size() + LineBreak.size();
    std::string Text;
    Text.reserve(Size);
    for (const std::string& Line : FLines) {
        Text += Line;
        Text += LineBreak;
    }
    return Text;
}

void TStringList::LoadFromFile(const std::string& Path)
{
    TFileDescriptor File(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!File.Valid())
        ThrowFileError("Cannot open", Path, errno);
    std::string Text;
    if (int Error = ReadAll(File.Get(), Text))
        ThrowFileError("Cannot read", Path, Error);
    SetText(Text);
}

void TStringList::SaveToFile(const std::string& Path) const
{
    TReplacementFile File(ReplacementTarget(Path));
    int Error = File.Create();
    if (Error == 0)
        Error = File.Write(GetText());
    if (Error == 0)
        Error = File.Commit();
    if (Error != 0)
        ThrowFileError("Cannot write", Path, Error);
}
