#pragma once

#include <string>

// Remembers the working directory when constructed and switches back to it
// when destroyed, however the scope is left. The directory is held open
// rather than by name, so the way back works even when its path is long or
// the directory has been renamed meanwhile.
class TWorkingDirectoryKeeper {
public:
    // Throws std::runtime_error when the working directory cannot be held.
    TWorkingDirectoryKeeper();
    TWorkingDirectoryKeeper(const TWorkingDirectoryKeeper&) = delete;
    TWorkingDirectoryKeeper& operator=(const TWorkingDirectoryKeeper&) = delete;
    // Switches back if Restore() has not; a failure here cannot be reported.
    ~TWorkingDirectoryKeeper();

    // Switches back now; throws std::runtime_error when that fails.
    void Restore();

private:
    int FDirectory;
};

// Makes Directory the working directory; throws std::runtime_error naming
// the directory and the reason when it cannot be.
void ChangeWorkingDirectory(const std::string& Directory);
