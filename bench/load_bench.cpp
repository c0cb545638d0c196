// The built program under load, side by side with the direct path and a
// general-purpose TCP proxy (nginx stream), all against the same sink.
//
//   load_bench [--runs N] [--messages N] [--loads ABCD] [--flat N] ...
//              (--help lists every option)
//
// Every run starts a fresh `velmarin` (offscreen, with its real window and
// log) in a directory of its own under a temporary directory, with a
// Velmarin.ini that points it at the sink and turns address masking on.
// The sink is postfix's smtp-sink, the mail client postfix's smtp-source;
// the latency and idle-connection checks use clients of this program's own.
//
// Addresses: the sink listens on 127.0.0.2, the relay on 127.0.0.1 (it binds
// 127.0.0.1 and ::1 only), nginx on 127.0.0.3, so all three can use port 25
// at the same time. Run as root, the bench moves itself into a network
// namespace of its own first: port 25 is then free whatever else runs on
// the machine, and the kernel's TCP counters (segments sent) count this
// bench's traffic alone.
//
// Loads:
//   A  --messages messages of 10 KB, a new connection each, --sessions in parallel
//   B  the same over --sessions persistent sessions
//   C  one message of --big-mb MiB
//   D  as A, with 60 addresses in To and 20 in Cc
// Per load it prints the median wall time of --runs runs for each path, the
// ratio to direct, the proxy's CPU time and peak memory, and the segments
// sent on loopback. Then the p50/p99 latency of one 10 KB transaction on a
// persistent connection, the memory per idle client connection, and on
// request (--flat N) the time per message of the first and the last batch
// of N messages through one relay process.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef VELMARIN_BINARY
#define VELMARIN_BINARY "velmarin"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point Start)
{
    return std::chrono::duration<double>(Clock::now() - Start).count();
}

// ---------------------------------------------------------------------------
// Options

struct Options {
    int Runs = 3;
    int Messages = 2000;
    int Sessions = 10;
    int BigMiB = 50;
    int MessageBytes = 10240;
    std::string Loads = "ABCD";
    int LatencyTransactions = 1000;
    int IdleClients = 100;
    int Flat = 0;
    int FlatBatch = 1000;
    int ListenPort = 25;
    int SinkPort = 25;
    int TimeoutSeconds = 600;
    bool Nginx = true;
    bool Netns = true;
    bool Strace = false;
    bool Keep = false;
    std::string Velmarin = VELMARIN_BINARY;
    std::vector<std::string> RelayEnv; // extra NAME=VALUE for the relay, for experiments
};

void Usage()
{
    std::puts(
        "load_bench: the built velmarin under load, beside the direct path and nginx stream\n"
        "  --runs N          runs per load and path, median reported (3)\n"
        "  --messages N      messages in loads A, B, D (2000)\n"
        "  --sessions N      parallel sessions in loads A, B, D (10)\n"
        "  --big-mb N        size of the message of load C in MiB (50)\n"
        "  --loads LIST      which of A B C D to run (ABCD; empty: none)\n"
        "  --latency N       transactions for the latency check, 0: skip (1000)\n"
        "  --idle N          idle clients for the memory check (twice N are opened; smtp-sink\n"
        "                    serves at most 256 at a time), 0: skip (100)\n"
        "  --flat N          N messages through one relay in batches, first vs last batch (off)\n"
        "  --flat-batch N    batch size of --flat (1000)\n"
        "  --port P          the port the relay and nginx listen on (25)\n"
        "  --sink-port P     the sink's port (25)\n"
        "  --timeout S       longest wait for one run, seconds (600)\n"
        "  --no-nginx        leave nginx out\n"
        "  --no-netns        stay in the machine's network namespace\n"
        "  --strace          also count the system calls of the relay and nginx (strace -c) in B and C\n"
        "  --keep            keep the temporary directory\n"
        "  --relay-env N=V   an extra environment variable for the relay (repeatable)\n"
        "  --velmarin PATH   the program to measure (" VELMARIN_BINARY ")");
}

bool ParseOptions(int argc, char** argv, Options& O)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&](std::string& Value) {
            if (i + 1 >= argc)
                return false;
            Value = argv[++i];
            return true;
        };
        auto number = [&](int& Value) {
            std::string text;
            if (!next(text))
                return false;
            char* end = nullptr;
            const long v = std::strtol(text.c_str(), &end, 10);
            if (end == text.c_str() || *end != 0 || v < 0 || v > 100000000)
                return false;
            Value = static_cast<int>(v);
            return true;
        };
        bool ok = true;
        if (a == "--runs") ok = number(O.Runs) && O.Runs > 0;
        else if (a == "--messages") ok = number(O.Messages) && O.Messages > 0;
        else if (a == "--sessions") ok = number(O.Sessions) && O.Sessions > 0;
        else if (a == "--big-mb") ok = number(O.BigMiB) && O.BigMiB > 0;
        else if (a == "--loads") ok = next(O.Loads);
        else if (a == "--latency") ok = number(O.LatencyTransactions);
        else if (a == "--idle") ok = number(O.IdleClients);
        else if (a == "--flat") ok = number(O.Flat);
        else if (a == "--flat-batch") ok = number(O.FlatBatch) && O.FlatBatch > 0;
        else if (a == "--port") ok = number(O.ListenPort) && O.ListenPort > 0 && O.ListenPort < 65536;
        else if (a == "--sink-port") ok = number(O.SinkPort) && O.SinkPort > 0 && O.SinkPort < 65536;
        else if (a == "--timeout") ok = number(O.TimeoutSeconds) && O.TimeoutSeconds > 0;
        else if (a == "--no-nginx") O.Nginx = false;
        else if (a == "--no-netns") O.Netns = false;
        else if (a == "--strace") O.Strace = true;
        else if (a == "--keep") O.Keep = true;
        else if (a == "--velmarin") ok = next(O.Velmarin);
        else if (a == "--relay-env") {
            std::string e;
            ok = next(e) && e.find('=') != std::string::npos && e.find('=') > 0;
            if (ok)
                O.RelayEnv.push_back(e);
        }
        else if (a == "--help" || a == "-h") { Usage(); std::exit(0); }
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "load_bench: bad option or value: %s\n", a.c_str());
            Usage();
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Files and /proc

bool WriteFile(const std::string& Path, const std::string& Text)
{
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out << Text;
    return static_cast<bool>(out);
}

std::string ReadFile(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Executable(const std::string& Path)
{
    return ::access(Path.c_str(), X_OK) == 0;
}

// utime + stime of the whole process (all its threads), in seconds.
double CpuSeconds(pid_t Pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(Pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields from the third (state) on; utime and stime are the 14th and 15th.
    for (int n = 3; n <= 15 && (fields >> field); ++n) {
        if (n == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (n == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "VmXxx:" line of /proc/<pid>/status, in KiB.
long StatusKiB(pid_t Pid, const std::string& Name)
{
    std::ifstream in("/proc/" + std::to_string(Pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(Name + ":", 0) == 0)
            return std::strtol(line.c_str() + Name.size() + 1, nullptr, 10);
    return 0;
}

// Resets VmHWM to the current VmRSS, so that the peak of one load is seen.
void ResetPeak(pid_t Pid)
{
    std::ofstream("/proc/" + std::to_string(Pid) + "/clear_refs") << "5";
}

// TCP segments sent, from the kernel's counters (of this network namespace).
long long TcpOutSegments()
{
    std::ifstream in("/proc/net/snmp");
    std::string names, values, line;
    while (std::getline(in, line)) {
        if (line.rfind("Tcp:", 0) != 0)
            continue;
        if (names.empty())
            names = line;
        else
            values = line;
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    while ((n >> name) && (v >> value))
        if (name == "OutSegs")
            return std::atoll(value.c_str());
    return -1;
}

// Whether something listens on Address:Port (IPv4), from /proc/net/tcp:
// no connection is made, so nothing appears in the relay's log.
bool IsListening(const std::string& Address, int Port)
{
    in_addr a{};
    ::inet_pton(AF_INET, Address.c_str(), &a);
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", a.s_addr, static_cast<unsigned>(Port));
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        if ((f >> slot >> local >> remote >> state) && local == wanted && state == "0A")
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Child processes

// The children alive now, so that an interrupted bench leaves none behind
// (the sink, in its own network namespace, would otherwise linger).
constexpr int MaxChildren = 64;
volatile sig_atomic_t Children[MaxChildren];

void RememberChild(pid_t Pid)
{
    for (auto& c : Children)
        if (c == 0) {
            c = Pid;
            return;
        }
}

void ForgetChild(pid_t Pid)
{
    for (auto& c : Children)
        if (c == Pid)
            c = 0;
}

extern "C" void EndChildrenAndExit(int Signal)
{
    for (auto& c : Children)
        if (c > 0)
            ::kill(c, SIGKILL);
    ::_exit(128 + Signal);
}

pid_t Spawn(const std::vector<std::string>& Argv, const std::string& Dir,
            const std::vector<std::string>& Env, const std::string& LogPath)
{
    const pid_t pid = ::fork();
    if (pid > 0)
        RememberChild(pid);
    if (pid != 0)
        return pid;
    ::setpgid(0, 0);
    // Also ends it should the bench itself be killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!Dir.empty() && ::chdir(Dir.c_str()) != 0)
        ::_exit(126);
    for (const std::string& e : Env)
        ::putenv(const_cast<char*>(e.c_str()));
    const int null = ::open("/dev/null", O_RDONLY);
    const int log = ::open(LogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (null >= 0)
        ::dup2(null, 0);
    if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : Argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// Waits up to TimeoutMs for Pid to end; its exit status, or nothing on
// timeout. The wake-up is exact (a pidfd), so wall times are not rounded.
std::optional<int> WaitFor(pid_t Pid, int TimeoutMs)
{
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        do
            r = ::poll(&p, 1, TimeoutMs);
        while (r < 0 && errno == EINTR);
        ::close(pidfd);
        if (r == 0)
            return std::nullopt;
    }
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        const pid_t r = ::waitpid(Pid, &status, pidfd >= 0 ? 0 : WNOHANG);
        if (r == Pid)
            ForgetChild(Pid);
        if (r == Pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR)
            return -1;
        if (Clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Stop(pid_t Pid, int Signal = SIGTERM)
{
    if (Pid <= 0)
        return;
    ::kill(Pid, Signal);
    if (!WaitFor(Pid, 5000)) {
        ::kill(Pid, SIGKILL);
        WaitFor(Pid, 5000);
    }
}

bool WaitUntilListening(const std::string& Address, int Port, pid_t Pid, int TimeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (Clock::now() < deadline) {
        if (IsListening(Address, Port))
            return true;
        int status;
        if (Pid > 0 && ::waitpid(Pid, &status, WNOHANG) == Pid) {
            ForgetChild(Pid);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// ---------------------------------------------------------------------------
// Messages

// Header lines, then body lines of 'x' until the message holds TotalBytes on
// the wire (every line ending in CRLF). Lines end in LF: smtp-source turns
// each into CRLF; Crlf gives the wire form for this program's own client.
std::string Message(const std::vector<std::string>& Headers, long TotalBytes, bool Crlf)
{
    const std::string eol = Crlf ? "\r\n" : "\n";
    std::string m;
    long wire = 0;
    for (const std::string& h : Headers) {
        m += h + eol;
        wire += static_cast<long>(h.size()) + 2;
    }
    m += eol;
    wire += 2;
    const std::string line(76, 'x');
    while (wire + 78 <= TotalBytes) {
        m += line + eol;
        wire += 78;
    }
    if (TotalBytes - wire > 2) {
        m += std::string(static_cast<std::size_t>(TotalBytes - wire - 2), 'y') + eol;
    }
    return m;
}

std::vector<std::string> PlainHeaders()
{
    return {"From: Sender <sender@example.org>", "To: Recipient <rcpt@example.net>",
            "Subject: load", "Message-ID: <load@example.org>"};
}

// 60 addresses in To and 20 in Cc, one to a folded line.
std::vector<std::string> ManyRecipientHeaders()
{
    std::vector<std::string> h{"From: Sender <sender@example.org>"};
    auto field = [&h](const std::string& Name, const std::string& Prefix, int Count) {
        for (int i = 1; i <= Count; ++i) {
            std::string line = (i == 1 ? Name + ": " : std::string(" ")) + Prefix + " " +
                               std::to_string(i) + " <" + Prefix + std::to_string(i) + "@example.net>";
            if (i < Count)
                line += ",";
            h.push_back(line);
        }
    };
    field("To", "to", 60);
    field("Cc", "cc", 20);
    h.push_back("Subject: load");
    h.push_back("Message-ID: <load@example.org>");
    return h;
}

// ---------------------------------------------------------------------------
// Paths under test

constexpr const char* SinkAddress = "127.0.0.2";
constexpr const char* RelayAddress = "127.0.0.1";
constexpr const char* NginxAddress = "127.0.0.3";
constexpr const char* NginxModule = "/usr/lib/nginx/modules/ngx_stream_module.so";

enum class PathKind { Direct, Relay, Nginx };

const char* PathName(PathKind K)
{
    switch (K) {
    case PathKind::Direct: return "direct";
    case PathKind::Relay: return "relay";
    case PathKind::Nginx: return "nginx";
    }
    return "?";
}

// One fresh proxy process (or none, for the direct path) for one run.
class PathUnderTest {
public:
    PathUnderTest(PathKind Kind, const Options& O, const std::string& Root)
        : FKind(Kind), FOptions(O), FRoot(Root)
    {
    }
    ~PathUnderTest() { Finish(); }
    PathUnderTest(const PathUnderTest&) = delete;
    PathUnderTest& operator=(const PathUnderTest&) = delete;

    bool Start()
    {
        if (FKind == PathKind::Direct)
            return true;
        const std::string dir = FRoot + "/" + PathName(FKind);
        ::mkdir(dir.c_str(), 0700);
        if (FKind == PathKind::Relay) {
            // SMTPPort and ListenPort take effect in versions that read them;
            // the addresses keep the ports apart either way.
            WriteFile(dir + "/Velmarin.ini", std::string("SMTPHost=") + SinkAddress +
                                                 "\nHideEnabled=1\nHideSender=0\nSMTPPort=" +
                                                 std::to_string(FOptions.SinkPort) +
                                                 "\nListenPort=" + std::to_string(FOptions.ListenPort) +
                                                 "\n");
            std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + dir};
            env.insert(env.end(), FOptions.RelayEnv.begin(), FOptions.RelayEnv.end());
            FPid = Spawn({FOptions.Velmarin}, dir, env, dir + "/velmarin.log");
        } else {
            WriteFile(dir + "/nginx.conf",
                      "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                      "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n"
                      "load_module " + NginxModule + ";\n"
                      "events { worker_connections 8192; }\n"
                      "stream { server { listen " + NginxAddress + ":" +
                          std::to_string(FOptions.ListenPort) + "; proxy_pass " + SinkAddress + ":" +
                          std::to_string(FOptions.SinkPort) + "; } }\n");
            FPid = Spawn({"nginx", "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
                         dir, {}, dir + "/nginx.out");
        }
        if (!WaitUntilListening(Address(), Port(), FPid, 30000)) {
            std::fprintf(stderr, "load_bench: %s did not start listening on %s:%d (see %s)\n",
                         PathName(FKind), Address(), Port(), dir.c_str());
            return false;
        }
        // Qt's start-up is not part of any load.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        FCpuAtStart = CpuSeconds(FPid);
        FRssAtStart = StatusKiB(FPid, "VmRSS");
        ResetPeak(FPid);
        return true;
    }

    void Finish()
    {
        if (FPid > 0)
            Stop(FPid);
        FPid = -1;
    }

    const char* Address() const
    {
        switch (FKind) {
        case PathKind::Direct: return SinkAddress;
        case PathKind::Relay: return RelayAddress;
        case PathKind::Nginx: return NginxAddress;
        }
        return SinkAddress;
    }
    int Port() const { return FKind == PathKind::Direct ? FOptions.SinkPort : FOptions.ListenPort; }
    std::string HostPort() const { return std::string(Address()) + ":" + std::to_string(Port()); }
    pid_t Pid() const { return FPid; }
    double CpuUsed() const { return FPid > 0 ? CpuSeconds(FPid) - FCpuAtStart : 0; }
    long RssAtStartKiB() const { return FRssAtStart; }

private:
    PathKind FKind;
    const Options& FOptions;
    std::string FRoot;
    pid_t FPid = -1;
    double FCpuAtStart = 0;
    long FRssAtStart = 0;
};

// strace -c on a running process, for as long as this object lives.
class SyscallCount {
public:
    SyscallCount(pid_t Pid, const std::string& OutPath) : FOut(OutPath)
    {
        FPid = Spawn({"strace", "-c", "-f", "-q", "-o", OutPath, "-p", std::to_string(Pid)}, "", {},
                     OutPath + ".log");
        // Attached once the traced process names its tracer.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline && StatusKiB(Pid, "TracerPid") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~SyscallCount() { Stop(FPid, SIGINT); }

    // Ends the count; the total of calls and the busiest calls by count.
    long Finish(std::vector<std::pair<std::string, long>>& Top)
    {
        Stop(FPid, SIGINT);
        FPid = -1;
        std::istringstream in(ReadFile(FOut));
        std::string line;
        long total = 0;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::vector<std::string> t;
            std::string w;
            while (f >> w)
                t.push_back(w);
            if (t.size() < 5 || t[0].find('.') == std::string::npos)
                continue;
            const long calls = std::atol(t[3].c_str());
            if (t.back() == "total")
                total = calls;
            else
                Top.emplace_back(t.back(), calls);
        }
        std::sort(Top.begin(), Top.end(), [](auto& a, auto& b) { return a.second > b.second; });
        if (Top.size() > 6)
            Top.resize(6);
        return total;
    }

private:
    pid_t FPid = -1;
    std::string FOut;
};

// ---------------------------------------------------------------------------
// Loads

struct Load {
    char Name;
    std::string Title;
    std::string File;
    bool Persistent;
    int Messages;
    long long Bytes; // message bytes moved per run
};

struct RunResult {
    bool Ok = false;
    double Wall = 0;
    double Cpu = 0;
    long PeakKiB = 0;
    long StartKiB = 0;
    long long Segments = 0;
};

std::vector<std::string> SourceArgs(const Load& L, const Options& O, const std::string& Target)
{
    const int sessions = std::min(L.Messages, O.Sessions);
    std::vector<std::string> a{"/usr/sbin/smtp-source", "-s", std::to_string(sessions), "-m",
                               std::to_string(L.Messages), "-F", L.File, "-f", "sender@example.org",
                               "-t", "rcpt@example.net", "-M", "load.example.org"};
    if (L.Persistent)
        a.push_back("-d");
    a.push_back(Target);
    return a;
}

// One run of smtp-source against Path; wall time, the proxy's CPU and peak.
RunResult RunLoad(const Load& L, PathUnderTest& Path, const Options& O, const std::string& Root)
{
    RunResult r;
    const long long segmentsBefore = TcpOutSegments();
    const std::string log = Root + "/smtp-source.log";
    const auto start = Clock::now();
    const pid_t source = Spawn(SourceArgs(L, O, Path.HostPort()), "", {}, log);
    const std::optional<int> status = WaitFor(source, O.TimeoutSeconds * 1000);
    r.Wall = SecondsSince(start);
    if (!status) {
        Stop(source, SIGKILL);
        std::fprintf(stderr, "load_bench: load %c through %s: no end after %d s, stopped\n", L.Name,
                     Path.HostPort().c_str(), O.TimeoutSeconds);
        return r;
    }
    r.Segments = TcpOutSegments() - segmentsBefore;
    if (Path.Pid() > 0) {
        r.Cpu = Path.CpuUsed();
        r.PeakKiB = StatusKiB(Path.Pid(), "VmHWM");
        r.StartKiB = Path.RssAtStartKiB();
    }
    r.Ok = *status == 0;
    if (!r.Ok)
        std::fprintf(stderr, "load_bench: smtp-source failed (%d) on load %c through %s; see %s\n",
                     *status, L.Name, Path.HostPort().c_str(), log.c_str());
    return r;
}

double Median(std::vector<double> V)
{
    if (V.empty())
        return 0;
    std::sort(V.begin(), V.end());
    const std::size_t n = V.size();
    return n % 2 ? V[n / 2] : (V[n / 2 - 1] + V[n / 2]) / 2;
}

double Percentile(std::vector<double> V, double P)
{
    if (V.empty())
        return 0;
    std::sort(V.begin(), V.end());
    std::size_t i = static_cast<std::size_t>(P / 100.0 * static_cast<double>(V.size()));
    return V[std::min(i, V.size() - 1)];
}

struct Summary {
    bool Ok = false;
    double Wall = 0, Cpu = 0;
    long PeakKiB = 0, StartKiB = 0;
    double Segments = 0;
};

Summary Summarise(const std::vector<RunResult>& Runs)
{
    Summary s;
    std::vector<double> wall, cpu, segs;
    for (const RunResult& r : Runs) {
        if (!r.Ok)
            continue;
        wall.push_back(r.Wall);
        cpu.push_back(r.Cpu);
        segs.push_back(static_cast<double>(r.Segments));
        s.PeakKiB = std::max(s.PeakKiB, r.PeakKiB);
        s.StartKiB = std::max(s.StartKiB, r.StartKiB);
    }
    s.Ok = !wall.empty();
    s.Wall = Median(wall);
    s.Cpu = Median(cpu);
    s.Segments = Median(segs);
    return s;
}

// ---------------------------------------------------------------------------
// Own clients: latency of one transaction, idle connections

int ConnectTo(const std::string& Address, int Port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(Port));
    ::inet_pton(AF_INET, Address.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int Fd, const std::string& Text)
{
    const char* p = Text.data();
    std::size_t left = Text.size();
    while (left > 0) {
        const ssize_t n = ::send(Fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one whole reply (its last line "NNN ..."); its code, or 0.
int ReadReply(int Fd, std::string& Pending)
{
    for (;;) {
        std::size_t start = 0, eol;
        while ((eol = Pending.find("\r\n", start)) != std::string::npos) {
            const std::string line = Pending.substr(start, eol - start);
            start = eol + 2;
            if (line.size() >= 4 && line[3] == ' ') {
                Pending.erase(0, start);
                return std::atoi(line.substr(0, 3).c_str());
            }
        }
        char chunk[4096];
        const ssize_t n = ::recv(Fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        Pending.append(chunk, static_cast<std::size_t>(n));
    }
}

// Transaction times in ms on one persistent connection; empty on failure.
std::vector<double> Latencies(const PathUnderTest& Path, int Count, const std::string& Message)
{
    std::vector<double> times;
    const int fd = ConnectTo(Path.Address(), Path.Port());
    if (fd < 0)
        return times;
    std::string pending;
    bool ok = ReadReply(fd, pending) == 220 && SendAll(fd, "EHLO load.example.org\r\n") &&
              ReadReply(fd, pending) == 250;
    const std::string data = Message + ".\r\n";
    const int warmUp = std::min(20, Count);
    for (int i = 0; ok && i < Count + warmUp; ++i) {
        const auto start = Clock::now();
        ok = SendAll(fd, "MAIL FROM:<sender@example.org>\r\n") && ReadReply(fd, pending) == 250 &&
             SendAll(fd, "RCPT TO:<rcpt@example.net>\r\n") && ReadReply(fd, pending) == 250 &&
             SendAll(fd, "DATA\r\n") && ReadReply(fd, pending) == 354 && SendAll(fd, data) &&
             ReadReply(fd, pending) == 250;
        if (ok && i >= warmUp)
            times.push_back(SecondsSince(start) * 1000);
    }
    SendAll(fd, "QUIT\r\n");
    ::close(fd);
    if (!ok)
        times.clear();
    return times;
}

// Opens Count clients to Path and waits for each one's greeting (which comes
// from the sink, so the proxy's connection onwards is set up too); false if
// not every one was greeted.
bool OpenIdleClients(const PathUnderTest& Path, int Count, std::vector<int>& Fds)
{
    std::vector<int> fresh;
    for (int i = 0; i < Count; ++i) {
        const int fd = ConnectTo(Path.Address(), Path.Port());
        if (fd < 0)
            break;
        fresh.push_back(fd);
    }
    int greeted = 0;
    for (int fd : fresh) {
        std::string pending;
        if (ReadReply(fd, pending) == 220)
            ++greeted;
    }
    Fds.insert(Fds.end(), fresh.begin(), fresh.end());
    return greeted == Count;
}

// VmRSS growth per idle client connection, KiB: Count clients are opened and
// greeted, then Count more; the growth over the second lot is divided by
// Count, so that what the first connections set up once (allocator arenas,
// the log's first rows) is not charged to every one.
double IdleKiBPerClient(const PathUnderTest& Path, int Count)
{
    std::vector<int> fds;
    bool ok = OpenIdleClients(Path, Count, fds);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = StatusKiB(Path.Pid(), "VmRSS");
    ok = ok && OpenIdleClients(Path, Count, fds);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after = StatusKiB(Path.Pid(), "VmRSS");
    for (int fd : fds)
        ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "load_bench: not every idle client of %s was greeted (%zu open)\n", Path.HostPort().c_str(), fds.size());
        return -1;
    }
    return static_cast<double>(after - before) / Count;
}

// ---------------------------------------------------------------------------
// Set-up

// A network namespace of its own, with loopback up: free ports, and TCP
// counters that count this bench alone.
bool EnterOwnNetworkNamespace()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0)
        ::close(fd);
    return up;
}

std::string Ratio(const Summary& Path, const Summary& Direct)
{
    if (!Path.Ok || !Direct.Ok || Direct.Wall <= 0)
        return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.2fx", Path.Wall / Direct.Wall);
    return b;
}

std::string Seconds(const Summary& S, int Decimals = 3)
{
    if (!S.Ok)
        return "failed";
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", Decimals, S.Wall);
    return b;
}

std::string Num(double V, const char* Format)
{
    char b[48];
    std::snprintf(b, sizeof b, Format, V);
    return b;
}

} // namespace

int main(int argc, char** argv)
{
    Options O;
    if (!ParseOptions(argc, argv, O))
        return 2;
    std::signal(SIGPIPE, SIG_IGN);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, EndChildrenAndExit);

    if (!Executable(O.Velmarin)) {
        std::fprintf(stderr, "load_bench: no program at %s (build the velmarin target, or --velmarin)\n",
                     O.Velmarin.c_str());
        return 1;
    }
    if (!Executable("/usr/sbin/smtp-source") || !Executable("/usr/sbin/smtp-sink")) {
        std::fprintf(stderr, "load_bench: needs /usr/sbin/smtp-source and smtp-sink (Debian's postfix)\n");
        return 1;
    }
    if (O.Nginx && (!Executable("/usr/sbin/nginx") || ::access(NginxModule, R_OK) != 0)) {
        std::fprintf(stderr, "load_bench: nginx with its stream module is not installed: left out\n");
        O.Nginx = false;
    }
    const bool root = ::geteuid() == 0;
    bool ownNamespace = false;
    if (O.Netns && root) {
        ownNamespace = EnterOwnNetworkNamespace();
        if (!ownNamespace)
            std::fprintf(stderr, "load_bench: no network namespace of its own; segment counts "
                                 "include the rest of the machine\n");
    }

    char rootTemplate[] = "/tmp/velmarin-load-XXXXXX";
    if (!::mkdtemp(rootTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root_dir = rootTemplate;
    ::chmod(root_dir.c_str(), 0755); // smtp-sink drops to nobody

    // Messages.
    const std::string plain = root_dir + "/plain.eml", many = root_dir + "/many.eml",
                      big = root_dir + "/big.eml";
    const long bigBytes = static_cast<long>(O.BigMiB) * 1024 * 1024;
    WriteFile(plain, Message(PlainHeaders(), O.MessageBytes, false));
    WriteFile(many, Message(ManyRecipientHeaders(), O.MessageBytes, false));
    if (O.Loads.find('C') != std::string::npos)
        WriteFile(big, Message(PlainHeaders(), bigBytes, false));

    // The sink, for the whole run.
    std::vector<std::string> sinkArgs{"/usr/sbin/smtp-sink"};
    if (root) {
        sinkArgs.push_back("-u");
        sinkArgs.push_back("nobody");
    }
    sinkArgs.push_back(std::string(SinkAddress) + ":" + std::to_string(O.SinkPort));
    sinkArgs.push_back("1024");
    const pid_t sink = Spawn(sinkArgs, root_dir, {}, root_dir + "/smtp-sink.log");
    if (!WaitUntilListening(SinkAddress, O.SinkPort, sink, 10000)) {
        std::fprintf(stderr, "load_bench: smtp-sink did not start on %s:%d (see %s/smtp-sink.log)\n",
                     SinkAddress, O.SinkPort, root_dir.c_str());
        Stop(sink);
        return 1;
    }

    std::vector<PathKind> paths{PathKind::Direct, PathKind::Relay};
    if (O.Nginx)
        paths.push_back(PathKind::Nginx);

    std::printf("velmarin load bench: %s, %d run(s) per load and path (median), masking on, "
                "sink smtp-sink on %s:%d, %s\n\n",
                O.Velmarin.c_str(), O.Runs, SinkAddress, O.SinkPort,
                ownNamespace ? "own network namespace" : "machine's network namespace");
    std::fflush(stdout);

    const std::vector<Load> allLoads{
        {'A', std::to_string(O.Messages) + " x " + std::to_string(O.MessageBytes / 1024) +
                  " KB, new connection each, " + std::to_string(O.Sessions) + " parallel",
         plain, false, O.Messages, static_cast<long long>(O.Messages) * O.MessageBytes},
        {'B', std::to_string(O.Messages) + " x " + std::to_string(O.MessageBytes / 1024) + " KB, " +
                  std::to_string(O.Sessions) + " persistent sessions",
         plain, true, O.Messages, static_cast<long long>(O.Messages) * O.MessageBytes},
        {'C', "1 x " + std::to_string(O.BigMiB) + " MiB", big, false, 1, bigBytes},
        {'D', "as A, 60 To + 20 Cc", many, false, O.Messages,
         static_cast<long long>(O.Messages) * O.MessageBytes},
    };

    std::printf("| load | direct s | relay s | relay/direct | nginx s | nginx/direct | relay CPU s | "
                "nginx CPU s | relay peak RSS MiB (idle) | segments direct / relay / nginx |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);

    std::map<char, std::map<PathKind, Summary>> results;
    for (const Load& load : allLoads) {
        if (O.Loads.find(load.Name) == std::string::npos)
            continue;
        std::map<PathKind, std::vector<RunResult>> runs;
        std::map<PathKind, bool> givenUp;
        for (int run = 0; run < O.Runs; ++run) {
            for (PathKind kind : paths) {
                if (givenUp[kind])
                    continue;
                PathUnderTest path(kind, O, root_dir);
                if (!path.Start()) {
                    givenUp[kind] = true;
                    continue;
                }
                RunResult r = RunLoad(load, path, O, root_dir);
                std::fprintf(stderr, "  %c run %d %-6s %8.3f s  cpu %.2f s%s\n", load.Name, run + 1,
                             PathName(kind), r.Wall, r.Cpu, r.Ok ? "" : "  FAILED");
                if (!r.Ok)
                    givenUp[kind] = true;
                runs[kind].push_back(r);
            }
        }
        std::map<PathKind, Summary> s;
        for (PathKind kind : paths)
            s[kind] = Summarise(runs[kind]);
        results[load.Name] = s;
        const Summary& d = s[PathKind::Direct];
        const Summary& rl = s[PathKind::Relay];
        const Summary ng = O.Nginx ? s[PathKind::Nginx] : Summary{};
        std::printf("| %c: %s | %s | %s | %s | %s | %s | %s | %s | %s | %s / %s / %s |\n", load.Name,
                    load.Title.c_str(), Seconds(d).c_str(), Seconds(rl).c_str(), Ratio(rl, d).c_str(),
                    O.Nginx ? Seconds(ng).c_str() : "-", O.Nginx ? Ratio(ng, d).c_str() : "-",
                    rl.Ok ? Num(rl.Cpu, "%.2f").c_str() : "-",
                    ng.Ok ? Num(ng.Cpu, "%.2f").c_str() : "-",
                    rl.Ok ? (Num(static_cast<double>(rl.PeakKiB) / 1024.0, "%.1f") + " (" + Num(static_cast<double>(rl.StartKiB) / 1024.0, "%.1f") + ")").c_str()
                          : "-",
                    Num(d.Segments, "%.0f").c_str(), Num(rl.Segments, "%.0f").c_str(),
                    ng.Ok ? Num(ng.Segments, "%.0f").c_str() : "-");
        std::fflush(stdout);
    }

    if (results.count('C')) {
        auto& s = results['C'];
        const double gb = static_cast<double>(bigBytes) / 1e9;
        std::printf("\nCPU seconds per GB moved (C): relay %s, nginx %s\n",
                    s[PathKind::Relay].Ok ? Num(s[PathKind::Relay].Cpu / gb, "%.2f").c_str() : "-",
                    O.Nginx && s[PathKind::Nginx].Ok ? Num(s[PathKind::Nginx].Cpu / gb, "%.2f").c_str() : "-");
    }

    if (O.LatencyTransactions > 0) {
        const std::string message = Message(PlainHeaders(), O.MessageBytes, true);
        std::printf("\nLatency of one %d KB transaction (MAIL, RCPT, DATA, message) on a persistent "
                    "connection, %d transactions:\n\n| path | p50 ms | p99 ms | p50 / direct |\n|---|---|---|---|\n",
                    O.MessageBytes / 1024, O.LatencyTransactions);
        double directP50 = 0;
        for (PathKind kind : paths) {
            PathUnderTest path(kind, O, root_dir);
            if (!path.Start())
                continue;
            const std::vector<double> t = Latencies(path, O.LatencyTransactions, message);
            if (t.empty()) {
                std::printf("| %s | failed | failed | - |\n", PathName(kind));
                continue;
            }
            const double p50 = Percentile(t, 50), p99 = Percentile(t, 99);
            if (kind == PathKind::Direct)
                directP50 = p50;
            std::printf("| %s | %.3f | %.3f | %s |\n", PathName(kind), p50, p99,
                        directP50 > 0 ? Num(p50 / directP50, "%.2fx").c_str() : "-");
            std::fflush(stdout);
        }
    }

    if (O.IdleClients > 0) {
        std::printf("\nMemory per idle client connection (%d clients, VmRSS growth / clients):", O.IdleClients);
        for (PathKind kind : paths) {
            if (kind == PathKind::Direct)
                continue;
            PathUnderTest path(kind, O, root_dir);
            if (!path.Start())
                continue;
            const double kib = IdleKiBPerClient(path, O.IdleClients);
            std::printf(" %s %s KiB", PathName(kind), kib < 0 ? "failed" : Num(kib, "%.2f").c_str());
        }
        std::printf("\n");
        std::fflush(stdout);
    }

    if (O.Flat > 0) {
        const int batches = std::max(1, O.Flat / O.FlatBatch);
        std::printf("\nFlat cost: %d messages through one relay process in %d batches of %d (as A):\n",
                    batches * O.FlatBatch, batches, O.FlatBatch);
        PathUnderTest path(PathKind::Relay, O, root_dir);
        if (path.Start()) {
            Load batch{'A', "", plain, false, O.FlatBatch, 0};
            std::vector<double> perMessage;
            for (int b = 0; b < batches; ++b) {
                const RunResult r = RunLoad(batch, path, O, root_dir);
                if (!r.Ok)
                    break;
                perMessage.push_back(r.Wall / O.FlatBatch * 1000);
                std::fprintf(stderr, "  flat batch %d: %.3f ms per message\n", b + 1, perMessage.back());
            }
            if (!perMessage.empty())
                std::printf("first batch %.3f ms per message, last (%zu) %.3f ms, last / first %.2f, "
                            "relay VmHWM %.1f MiB\n",
                            perMessage.front(), perMessage.size(), perMessage.back(),
                            perMessage.back() / perMessage.front(),
                            static_cast<double>(StatusKiB(path.Pid(), "VmHWM")) / 1024.0);
        }
    }

    if (O.Strace) {
        std::printf("\nSystem calls (strace -c -f, one run each; strace slows the process, counts only):\n\n"
                    "| load | path | calls | per MiB | per message | busiest |\n|---|---|---|---|---|---|\n");
        for (const Load& load : allLoads) {
            if ((load.Name != 'B' && load.Name != 'C') || O.Loads.find(load.Name) == std::string::npos)
                continue;
            for (PathKind kind : paths) {
                if (kind == PathKind::Direct)
                    continue;
                PathUnderTest path(kind, O, root_dir);
                if (!path.Start())
                    continue;
                SyscallCount count(path.Pid(), root_dir + "/strace-" + load.Name + "-" + PathName(kind));
                const RunResult r = RunLoad(load, path, O, root_dir);
                std::vector<std::pair<std::string, long>> top;
                const long total = count.Finish(top);
                std::string busiest;
                for (auto& [name, calls] : top)
                    busiest += name + " " + std::to_string(calls) + ", ";
                if (!busiest.empty())
                    busiest.resize(busiest.size() - 2);
                const double mib = static_cast<double>(load.Bytes) / (1024.0 * 1024.0);
                std::printf("| %c | %s | %ld | %.0f | %.1f | %s |\n", load.Name, PathName(kind), total,
                            static_cast<double>(total) / mib, static_cast<double>(total) / load.Messages,
                            r.Ok ? busiest.c_str() : "run failed");
                std::fflush(stdout);
            }
        }
    }

    Stop(sink);
    if (O.Keep)
        std::printf("\nkept %s\n", root_dir.c_str());
    else
        std::filesystem::remove_all(root_dir);
    return 0;
}
