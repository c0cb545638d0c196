// The descriptor limit, raised and counted. Each case changes its limits in
// a child process, so the test program's own stay as they were.

#include "platform/descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs Check in a child process and returns what it reported: empty when
// all was well. The wait is bounded; a child that takes longer is killed.
std::string InChildProcess(const std::function<std::string()>& Check)
{
    // The pipe carries the child's report back to the parent. The parent closes its own write end
    // before reading, because a read only sees end of file once every write end is closed.
    int Pipe[2];
    if (::pipe(Pipe) != 0)
        return "pipe failed";
    // The child gets its own copy of the process, so any limits it sets and descriptors it opens
    // go away when it exits. The test program's own limits stay as they were.
    const pid_t Child = ::fork();
    if (Child < 0)
        return "fork failed";
    if (Child == 0) {
        ::close(Pipe[0]);
        // Check's report goes back through the pipe. _exit then ends the child without running the
        // exit handlers and static destructors it inherited from the test program.
        const std::string Report = Check();
        [[maybe_unused]] ssize_t Written = ::write(Pipe[1], Report.data(), Report.size());
        ::_exit(0);
    }
    ::close(Pipe[1]);
    std::string Report;
    char Buffer[512];
    // The loop reads until read returns 0, which is end of file. A read interrupted by a signal
    // (EINTR) is tried again; any other error ends the loop with what has been gathered so far.
    for (ssize_t Count; (Count = ::read(Pipe[0], Buffer, sizeof Buffer)) != 0;) {
        if (Count > 0)
            Report.append(Buffer, static_cast<std::size_t>(Count));
        else if (errno != EINTR)
            break;
    }
    ::close(Pipe[0]);
    // The child is reaped by polling with WNOHANG every 10 ms, so a child that hangs is killed at
    // the 10 s deadline and then reaped with a blocking wait instead of stalling the test.
    int Status = 0;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(Child, &Status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > Deadline) {
            ::kill(Child, SIGKILL);
            ::waitpid(Child, &Status, 0);
            return "the child did not end within 10 s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child ends with _exit(0) once Check returns. Any other status means it was stopped by a
    // signal before it could report, and whatever it wrote is added after the note.
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        return "the child ended abnormally; " + Report;
    return Report;
}

// The result is empty when the values agree. Each mismatch ends with "; ", so several checks can
// be joined with +, and the whole report is empty only if every check holds.
std::string Mismatch(const char* What, long Actual, long Expected)
{
    if (Actual == Expected)
        return {};
    return std::string(What) + " is " + std::to_string(Actual) + ", expected " + std::to_string(Expected) + "; ";
}

// Sets both the soft and the hard RLIMIT_NOFILE. Any process may lower its hard limit, but raising
// it needs privilege, so false can simply mean the process is not privileged.
bool SetLimits(rlim_t Soft, rlim_t Hard)
{
    rlimit Limits{Soft, Hard};
    return ::setrlimit(RLIMIT_NOFILE, &Limits) == 0;
}

// An unlimited soft limit is reported as -1, which matches no expected value in these cases. If
// getrlimit fails, Limits stays zeroed and the result is 0.
long SoftLimitNow()
{
    rlimit Limits{};
    ::getrlimit(RLIMIT_NOFILE, &Limits);
    return Limits.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(Limits.rlim_cur);
}

// How many descriptors can be open at once, counted by opening them until
// the kernel refuses: the limit that really holds.
long DescriptorsThatOpen()
{
    // dup(0) always takes the lowest free number, so it fills every gap up to the limit, and the
    // last descriptor granted is the limit minus one. For example, with a soft limit of 300 the
    // loop ends after descriptor 299 and returns 300. If stdin is closed, dup fails with EBADF
    // rather than EMFILE, and the result is -1.
    std::vector<int> Opened;
    for (int Fd; (Fd = ::dup(0)) >= 0;)
        Opened.push_back(Fd);
    // errno is read straight after the failing dup, before the close calls below can change it.
    const bool Refused = errno == EMFILE;
    const long Highest = Opened.empty() ? -1 : Opened.back();
    for (int Fd : Opened)
        ::close(Fd);
    return Refused ? Highest + 1 : -1;
}

struct TRaiseCase {
    const char* Label;
    rlim_t Soft;
    rlim_t Hard;
    long Expected; // the soft limit afterwards
};

class RaiseDescriptorLimitTest : public ::testing::TestWithParam<TRaiseCase> {};

// The child sets the case's limits, calls RaiseDescriptorLimit, and checks three values against
// Expected: the value it returns, what getrlimit now reports, and how many descriptors really
// open. For {100, 300}, the soft limit rises to 300 and descriptors 0 to 299 open.
TEST_P(RaiseDescriptorLimitTest, GivesTheHardLimitAndTheKernelAgrees)
{
    const TRaiseCase& Case = GetParam();
    const std::string Report = InChildProcess([&Case] {
        if (!SetLimits(Case.Soft, Case.Hard))
            return std::string("setrlimit failed: ") + std::to_string(errno);
        const long Raised = RaiseDescriptorLimit();
        return Mismatch("the limit returned", Raised, Case.Expected)
               + Mismatch("the soft limit", SoftLimitNow(), Case.Expected)
               + Mismatch("descriptors that open", DescriptorsThatOpen(), Case.Expected);
    });
    EXPECT_EQ(Report, "");
}

// The last argument names each instance after its Label, so a failure shows which case it was.
INSTANTIATE_TEST_SUITE_P(Cases, RaiseDescriptorLimitTest,
                         ::testing::Values(TRaiseCase{"LoweredSoftLimitRisesToTheHard", 100, 300, 300},
                                           TRaiseCase{"SoftAlreadyAtTheHard", 200, 200, 200},
                                           TRaiseCase{"UsualDesktopLimits", 1024, 4096, 4096}),
                         [](const auto& Info) { return std::string(Info.param.Label); });

// The kernel refuses a hard limit above fs.nr_open, even an unlimited one;
// raising the hard limit to it takes root (CAP_SYS_RESOURCE).
TEST(RaiseDescriptorLimit, HardLimitAtTheKernelsCeiling)
{
    // KernelCeiling stays 0 when the file cannot be opened or read, and the test is skipped. The
    // 1024 bound also keeps the child's soft limit of 1024 at or below the hard limit.
    long KernelCeiling = 0;
    if (FILE* File = std::fopen("/proc/sys/fs/nr_open", "r")) {
        if (std::fscanf(File, "%ld", &KernelCeiling) != 1)
            KernelCeiling = 0;
        std::fclose(File);
    }
    if (KernelCeiling <= 1024)
        GTEST_SKIP() << "fs.nr_open cannot be read";
    const std::string Report = InChildProcess([KernelCeiling] {
        // Without privilege, raising the hard limit to nr_open fails. The child then reports
        // "skip", which the parent turns into a skipped test rather than a failure.
        if (!SetLimits(1024, static_cast<rlim_t>(KernelCeiling)))
            return std::string("skip");
        // Only the returned and soft limits are compared here, not the descriptors that open,
        // since opening up to nr_open of them could take very many.
        const long Expected = std::min(KernelCeiling, DescriptorLimitCeiling);
        return Mismatch("the limit returned", RaiseDescriptorLimit(), Expected)
               + Mismatch("the soft limit", SoftLimitNow(), Expected);
    });
    if (Report == "skip")
        GTEST_SKIP() << "raising the hard limit needs root";
    EXPECT_EQ(Report, "");
}

TEST(ClientCapacity, KeepsTheReserveAndCountsFourPerClient)
{
    struct TCase {
        long Limit;
        long Reserve;
        long Clients;
    };
    // The rows step across the boundary: below DescriptorReserve + DescriptorsPerClient there are
    // no clients, and at that sum there is one. The rows written with 64 and 4 agree with the
    // others only while those are the constants' values; for example, 1024 gives (1024 - 64) / 4 =
    // 240. The last row has no reserve: 100 / 4 = 25.
    const TCase Cases[] = {
        {0, DescriptorReserve, 0},
        {DescriptorReserve - 1, DescriptorReserve, 0},
        {DescriptorReserve, DescriptorReserve, 0},
        {DescriptorReserve + DescriptorsPerClient - 1, DescriptorReserve, 0},
        {DescriptorReserve + DescriptorsPerClient, DescriptorReserve, 1},
        {1024, DescriptorReserve, (1024 - 64) / 4},
        {DescriptorLimitCeiling, DescriptorReserve, (DescriptorLimitCeiling - 64) / 4},
        {100, 0, 25},
    };
    for (const TCase& Case : Cases)
        EXPECT_EQ(ClientCapacity(Case.Limit, Case.Reserve), Case.Clients) << Case.Limit << " " << Case.Reserve;
    // The one-argument form must give the same as passing DescriptorReserve explicitly.
    EXPECT_EQ(ClientCapacity(1024), (1024 - DescriptorReserve) / DescriptorsPerClient);
}

// What the relay serves under the raised limit fits: the clients' sockets
// and the reserve together open without the kernel refusing one.
TEST(ClientCapacity, ClientsAndReserveFitUnderTheRaisedLimit)
{
    // Starting from soft 256 and hard 512, the raised limit is split into clients and a reserve.
    // Their sum must not exceed what really opens. With a reserve of 64 and 4 per client, 512
    // gives 112 clients, which need 112 × 4 + 64 = 512 descriptors.
    const std::string Report = InChildProcess([] {
        if (!SetLimits(256, 512))
            return std::string("setrlimit failed: ") + std::to_string(errno);
        const long Limit = RaiseDescriptorLimit();
        const long Needed = ClientCapacity(Limit) * DescriptorsPerClient + DescriptorReserve;
        if (Needed > DescriptorsThatOpen())
            return "clients need " + std::to_string(Needed) + " of " + std::to_string(DescriptorsThatOpen());
        return std::string();
    });
    EXPECT_EQ(Report, "");
}

} // namespace
