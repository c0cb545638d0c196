/*
 * Leaves and returns to the working directory. It holds an open descriptor to the directory and
 * goes back with fchdir, while ChangeWorkingDirectory does the switch in between with chdir.
 * FDirectory set to -1 marks that Restore has run, so the destructor then does nothing.
 */
#include "settings/working_directory.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::string ErrnoText(int Errno)
{
    return std::system_category().message(Errno);
}

} // namespace

TWorkingDirectoryKeeper::TWorkingDirectoryKeeper()
    // O_PATH needs no read permission on the directory, only what fchdir
    // needs later.
    : FDirectory(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC))
{
    if (FDirectory < 0)
        throw std::runtime_error("Cannot remember the working directory: " + ErrnoText(errno));
}

TWorkingDirectoryKeeper::~TWorkingDirectoryKeeper()
{
    if (FDirectory < 0)
        return;
    [[maybe_unused]] int Ignored = ::fchdir(FDirectory);
    ::close(FDirectory);
}

void TWorkingDirectoryKeeper::Restore()
{
    int Result = ::fchdir(FDirectory);
    // errno is saved before close, which could overwrite it.
    int Errno = errno;
    ::close(FDirectory);
    // Cleared before any throw, so the destructor neither switches back again nor closes the
    // descriptor twice.
    FDirectory = -1;
    if (Result != 0)
        throw std::runtime_error("Cannot return to the previous working directory: " + ErrnoText(Errno));
}

void ChangeWorkingDirectory(const std::string& Directory)
{
    if (::chdir(Directory.c_str()) != 0)
        throw std::runtime_error("Cannot change to the directory \"" + Directory + "\": " + ErrnoText(errno));
}
