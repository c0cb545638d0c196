#include "platform/stringlist.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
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
                                   + std::system_category().message(Errno),
                               Errno);
}

[[noreturn]] void ThrowRefusal(const std::string& Path, const std::string& Why)
{
    throw EStringListFileError("Cannot write \"" + DisplayPath(Path) + "\": " + Why);
}

// "user alice (uid 1000)", or "uid 1000" for a number without a name.
std::string OwnerText(uid_t Uid)
{
    std::vector<char> Buffer(16384);
    passwd Entry{};
    passwd* Found = nullptr;
    std::string Number = "uid " + std::to_string(Uid);
    if (::getpwuid_r(Uid, &Entry, Buffer.data(), Buffer.size(), &Found) == 0 && Found)
        return "user " + std::string(Found->pw_name) + " (" + Number + ")";
    return Number;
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

// The file a save replaces: the one at the path, or the one a symbolic
// link there points to, so that renaming over it keeps the link.
struct TSaveTarget {
    std::string Path;
    bool Exists = false;
    struct stat Status {};
};

// Follows a link at Path only to a file of the user's own: writing
// through a link to anybody else's file would hand them (or take from
// them) a file they did not choose, and for root it would be a way to
// have any file of the system overwritten.
TSaveTarget FollowLink(const std::string& Path)
{
    std::error_code Error;
    const std::string Pointee = std::filesystem::read_symlink(Path, Error).string();
    const std::string Link = "it is a symbolic link to \"" + Pointee + "\"";
    std::filesystem::path Resolved = std::filesystem::canonical(Path, Error);
    if (Error) {
        bool Missing = Error == std::errc::no_such_file_or_directory;
        ThrowRefusal(Path, Link + (Missing ? ", which does not exist" : ": " + Error.message()));
    }
    TSaveTarget Target{Resolved.string(), true};
    if (::stat(Target.Path.c_str(), &Target.Status) != 0)
        ThrowFileError("Cannot write", Path, errno);
    if (Target.Status.st_uid != ::geteuid())
        ThrowRefusal(Path, Link + ", which belongs to " + OwnerText(Target.Status.st_uid)
                               + "; the link and that file are left as they are");
    return Target;
}

TSaveTarget ResolveSaveTarget(const std::string& Path)
{
    TSaveTarget Target{Path};
    if (::lstat(Path.c_str(), &Target.Status) != 0) {
        if (errno != ENOENT)
            ThrowFileError("Cannot write", Path, errno);
        return Target;
    }
    if (S_ISLNK(Target.Status.st_mode))
        Target = FollowLink(Path);
    Target.Exists = true;
    if (S_ISDIR(Target.Status.st_mode))
        ThrowFileError("Cannot write", Path, EISDIR);
    if (!S_ISREG(Target.Status.st_mode))
        ThrowRefusal(Path, "it is not a regular file");
    // Only root can give the new file someone else's owner; anybody else
    // would take the file over.
    if (::geteuid() != 0 && Target.Status.st_uid != ::geteuid())
        ThrowRefusal(Path, "it belongs to " + OwnerText(Target.Status.st_uid)
                               + ", and replacing it would change its owner; it is left as it is");
    return Target;
}

// The part of a new file's name after "<target>.tmp.": "<pid>" or
// "<pid>.<attempt>". Returns the pid, or 0 when Rest is not of that form.
pid_t PidOfLeftover(std::string_view Rest)
{
    Rest = Rest.substr(0, Rest.find('.'));
    if (Rest.empty() || Rest.size() > 9 || Rest.front() == '0')
        return 0;
    pid_t Pid = 0;
    for (char C : Rest) {
        if (C < '0' || C > '9')
            return 0;
        Pid = Pid * 10 + (C - '0');
    }
    return Pid;
}

bool IsAttemptSuffix(std::string_view Rest)
{
    std::size_t Dot = Rest.find('.');
    if (Dot == std::string_view::npos)
        return true;
    std::string_view Attempt = Rest.substr(Dot + 1);
    return !Attempt.empty() && Attempt.find_first_not_of("0123456789") == std::string_view::npos;
}

bool ProcessRuns(pid_t Pid)
{
    // No save of this process runs while another starts: a file with its
    // own pid is a leftover of an earlier process that had the same pid.
    if (Pid == ::getpid())
        return false;
    return ::kill(Pid, 0) == 0 || errno == EPERM;
}

// A save killed between creating its new file and renaming it leaves the
// file behind. The pid in its name tells whether that save may still be
// running; the files of those that cannot are removed. Only plain files of
// this user are touched, so nothing of anybody else's goes.
void RemoveLeftoversOfEndedSaves(const std::string& Target)
{
    std::filesystem::path TargetPath(Target);
    std::filesystem::path Directory = TargetPath.parent_path();
    if (Directory.empty())
        Directory = ".";
    const std::string Prefix = TargetPath.filename().string() + ".tmp.";
    std::error_code Error;
    for (std::filesystem::directory_iterator It(Directory, Error), End; !Error && It != End; It.increment(Error)) {
        const std::string Name = It->path().filename().string();
        if (Name.compare(0, Prefix.size(), Prefix) != 0)
            continue;
        std::string_view Rest = std::string_view(Name).substr(Prefix.size());
        pid_t Pid = PidOfLeftover(Rest);
        if (Pid == 0 || !IsAttemptSuffix(Rest) || ProcessRuns(Pid))
            continue;
        struct stat Status;
        const std::string Leftover = It->path().string();
        if (::lstat(Leftover.c_str(), &Status) == 0 && S_ISREG(Status.st_mode) && Status.st_uid == ::geteuid())
            ::unlink(Leftover.c_str());
    }
}

// The new file beside Target, created exclusively so that a second save
// running at the same moment is never written into. It has no content yet.
class TReplacementFile {
public:
    explicit TReplacementFile(const TSaveTarget& Target) : FTarget(Target) {}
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
        const std::string Base = FTarget.Path + ".tmp." + std::to_string(::getpid());
        for (int Attempt = 0; Attempt < 100; ++Attempt) {
            std::string Candidate = Attempt == 0 ? Base : Base + "." + std::to_string(Attempt);
            // 0666 lets the umask decide, as for any new file of the user's.
            int Fd = ::open(Candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (Fd >= 0) {
                FFile.Reset(Fd);
                FTempPath = std::move(Candidate);
                return KeepTargetOwnerAndMode();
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
        if (::rename(FTempPath.c_str(), FTarget.Path.c_str()) != 0)
            return errno;
        FTempPath.clear();
        SyncDirectory();
        return 0;
    }

private:
    // The user may have narrowed or widened the old file's permissions, and
    // the file may belong to someone else (root saving a user's file). The
    // owner goes first: changing it may clear the set-id bits.
    int KeepTargetOwnerAndMode()
    {
        if (!FTarget.Exists)
            return 0;
        struct stat Created;
        if (::fstat(FFile.Get(), &Created) != 0)
            return errno;
        const struct stat& Old = FTarget.Status;
        if ((Created.st_uid != Old.st_uid || Created.st_gid != Old.st_gid)
            && ::fchown(FFile.Get(), Old.st_uid, Old.st_gid) != 0)
            return errno;
        return ::fchmod(FFile.Get(), Old.st_mode & 07777) == 0 ? 0 : errno;
    }

    // Makes the rename itself survive a crash. The file is already in place
    // when this runs, so a failure here is not reported as a failed save.
    void SyncDirectory() const
    {
        std::filesystem::path Directory = std::filesystem::path(FTarget.Path).parent_path();
        if (Directory.empty())
            Directory = ".";
        TFileDescriptor Handle(::open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (Handle.Valid())
            ::fsync(Handle.Get());
    }

    TSaveTarget FTarget;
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
    FFileName = DisplayPath(Path);
    // Not blocking, so that a named pipe in the file's place cannot stop
    // the program before the check below turns it away.
    TFileDescriptor File(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!File.Valid())
        ThrowFileError("Cannot open", Path, errno);
    // A pipe or a device (a link to /dev/zero) could feed the read for
    // ever; a directory fails the read anyway.
    struct stat Status;
    if (::fstat(File.Get(), &Status) != 0)
        ThrowFileError("Cannot read", Path, errno);
    if (!S_ISREG(Status.st_mode) && !S_ISDIR(Status.st_mode))
        throw EStringListFileError("Cannot read \"" + DisplayPath(Path) + "\": it is not a regular file");
    std::string Text;
    if (int Error = ReadAll(File.Get(), Text))
        ThrowFileError("Cannot read", Path, Error);
    SetText(Text);
}

void TStringList::SaveToFile(const std::string& Path) const
{
    if (!FSaveBlock.empty())
        throw EStringListFileError(FSaveBlock);
    const TSaveTarget Target = ResolveSaveTarget(Path);
    RemoveLeftoversOfEndedSaves(Target.Path);
    TReplacementFile File(Target);
    int Error = File.Create();
    if (Error == 0)
        Error = File.Write(GetText());
    if (Error == 0)
        Error = File.Commit();
    if (Error != 0)
        ThrowFileError("Cannot write", Path, Error);
}
