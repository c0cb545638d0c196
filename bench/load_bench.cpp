// The built program under load, side by side with the direct path and two
// general-purpose TCP proxies (nginx stream, haproxy in mode tcp), all
// against the same sink, ending in one table of figures with the goals.
//
//   load_bench [--quick] [--runs N] [--messages N] [--loads ABCD] ...
//              (--help lists every option)
//
// Every run starts a fresh `velmarin` (offscreen, with its real window and
// log) in a directory of its own under a temporary directory, with a
// Velmarin.ini that points it at the sink and turns address masking on.
// The sink is postfix's smtp-sink, the mail client postfix's smtp-source;
// the latency and idle-connection checks use clients of this program's own.
//
// Addresses: the sink listens on 127.0.0.2, the relay on 127.0.0.1 (it binds
// 127.0.0.1 and ::1 only), nginx on 127.0.0.3, haproxy on 127.0.0.5, the TLS
// terminator (nginx stream with ssl, in front of the sink) on 127.0.0.4 and
// the idle-connection greeter on 127.0.0.6, so all can use port 25 at the
// same time. Run as root, the bench moves itself into a network namespace of
// its own first: port 25 is then free whatever else runs on the machine, and
// the kernel's TCP counters (segments sent) count this bench's traffic alone.
//
// Loads:
//   A  --messages messages of 10 KB, a new connection each, --sessions in parallel
//   B  the same over --sessions persistent sessions
//   C  one message of --big-mb MiB
//   D  as A, with 60 addresses in To and 20 in Cc
// Per load it prints the median wall time of --runs runs for each path, the
// ratio to direct, the proxies' CPU time and the relay's peak memory, and the
// segments sent on loopback. Then: the system calls per MiB on C (strace),
// the p50/p99 latency of one 10 KB transaction on a persistent connection,
// the memory per idle client connection, the CPU per message of the first
// and the last batch of --flat messages through one process with its RSS
// growth, and with TLS to the server (through the terminator) the sessions
// resumed on A, counted by the terminator, and the CPU per GB on C.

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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <atomic>
#include <vector>

#include "tests/support/tls_pki.h"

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
    int Runs = 5;
    int Messages = 2000;
    int Sessions = 10;
    int BigMiB = 50;
    int MessageBytes = 10240;
    std::string Loads = "ABCD";
    int LatencyTransactions = 1000;
    int IdleClients = 1000;
    int Flat = 20000;
    int FlatBatch = 2000;
    int ListenPort = 25;
    int SinkPort = 25;
    int TlsPort = 465;
    int TimeoutSeconds = 600;
    bool Nginx = true;
    bool Haproxy = true;
    bool Tls = true;
    bool Netns = true;
    bool Strace = true;
    bool Keep = false;
    std::string Velmarin = VELMARIN_BINARY;
    std::vector<std::string> RelayEnv; // extra NAME=VALUE for the relay, for experiments
};

// Smaller counts, for a run of a few minutes; options after --quick still
// change them.
void SetQuick(Options& O)
{
    O.Runs = 3;
    O.Messages = 1000;
    O.BigMiB = 20;
    O.LatencyTransactions = 500;
    O.IdleClients = 500;
    O.Flat = 6000;
    O.FlatBatch = 1000;
}

void Usage()
{
    std::puts(
        "load_bench: the built velmarin under load, beside the direct path, nginx stream and haproxy\n"
        "  --quick           smaller counts (3 runs, 1000 messages, 20 MiB, --flat 6000, --idle 500)\n"
        "  --runs N          runs per load and path, median reported (5)\n"
        "  --messages N      messages in loads A, B, D (2000)\n"
        "  --sessions N      parallel sessions in loads A, B, D (10)\n"
        "  --big-mb N        size of the message of load C in MiB (50)\n"
        "  --loads LIST      which of A B C D to run (ABCD; empty: none)\n"
        "  --latency N       transactions for the latency check, 0: skip (1000)\n"
        "  --idle N          idle clients for the memory check, 0: skip (1000)\n"
        "  --flat N          N messages through one process in batches, first vs last batch, 0: skip (20000)\n"
        "  --flat-batch N    batch size of --flat (2000)\n"
        "  --port P          the port the relay and the proxies listen on (25)\n"
        "  --sink-port P     the sink's port (25)\n"
        "  --tls-port P      the TLS terminator's port (465)\n"
        "  --timeout S       longest wait for one run, seconds (600)\n"
        "  --no-nginx        leave nginx out (also the TLS case, whose terminator is nginx)\n"
        "  --no-haproxy      leave haproxy out\n"
        "  --no-tls          leave the TLS case out\n"
        "  --no-strace       do not count system calls (strace -c -f on C)\n"
        "  --no-netns        stay in the machine's network namespace\n"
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
        auto port = [&](int& Value) { return number(Value) && Value > 0 && Value < 65536; };
        bool ok = true;
        if (a == "--quick") SetQuick(O);
        else if (a == "--runs") ok = number(O.Runs) && O.Runs > 0;
        else if (a == "--messages") ok = number(O.Messages) && O.Messages > 0;
        else if (a == "--sessions") ok = number(O.Sessions) && O.Sessions > 0;
        else if (a == "--big-mb") ok = number(O.BigMiB) && O.BigMiB > 0;
        else if (a == "--loads") ok = next(O.Loads);
        else if (a == "--latency") ok = number(O.LatencyTransactions);
        else if (a == "--idle") ok = number(O.IdleClients);
        else if (a == "--flat") ok = number(O.Flat);
        else if (a == "--flat-batch") ok = number(O.FlatBatch) && O.FlatBatch > 0;
        else if (a == "--port") ok = port(O.ListenPort);
        else if (a == "--sink-port") ok = port(O.SinkPort);
        else if (a == "--tls-port") ok = port(O.TlsPort);
        else if (a == "--timeout") ok = number(O.TimeoutSeconds) && O.TimeoutSeconds > 0;
        else if (a == "--no-nginx") O.Nginx = false;
        else if (a == "--no-haproxy") O.Haproxy = false;
        else if (a == "--no-tls") O.Tls = false;
        else if (a == "--no-strace") O.Strace = false;
        else if (a == "--no-netns") O.Netns = false;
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

// utime + stime of the whole process (all its threads), in seconds, in
// clock ticks (10 ms).
double CpuSecondsFromStat(pid_t Pid)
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

// The CPU time of the whole process, in seconds: the scheduler's own
// nanosecond count summed over its threads (a small load takes only a few
// clock ticks), or the clock ticks where that is not there. Threads that
// have ended are not counted; the programs measured keep theirs.
double CpuSeconds(pid_t Pid)
{
    const std::string tasks = "/proc/" + std::to_string(Pid) + "/task";
    std::error_code error;
    unsigned long long ns = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        const std::string text = ReadFile(task.path().string() + "/schedstat");
        if (text.empty())
            continue;
        ns += std::strtoull(text.c_str(), nullptr, 10);
        any = true;
    }
    return any ? static_cast<double>(ns) / 1e9 : CpuSecondsFromStat(Pid);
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
constexpr const char* TerminatorAddress = "127.0.0.4";
constexpr const char* HaproxyAddress = "127.0.0.5";
constexpr const char* GreeterAddress = "127.0.0.6";
constexpr const char* NginxModule = "/usr/lib/nginx/modules/ngx_stream_module.so";
constexpr const char* HaproxyBinary = "/usr/sbin/haproxy";
// The name the proxies check the terminator's certificate against; the
// relay reaches it by its address, which the certificate also holds.
constexpr const char* TerminatorName = "sink.bench.example";

enum class PathKind { Direct, Relay, Nginx, Haproxy };

const char* PathName(PathKind K)
{
    switch (K) {
    case PathKind::Direct: return "direct";
    case PathKind::Relay: return "relay";
    case PathKind::Nginx: return "nginx";
    case PathKind::Haproxy: return "haproxy";
    }
    return "?";
}

// Where a proxy sends its connections: the sink, the idle greeter, or the
// TLS terminator (then with TLS, the certificate checked against CaFile).
struct Upstream {
    std::string Address = SinkAddress;
    int Port = 25;
    bool Tls = false;
    std::string CaFile;

    std::string HostPort() const { return Address + ":" + std::to_string(Port); }
};

std::string NginxProxyConfig(const std::string& Dir, const std::string& Listen, const Upstream& Up)
{
    std::string tls;
    if (Up.Tls)
        tls = std::string("proxy_ssl on; proxy_ssl_verify on; proxy_ssl_trusted_certificate ") + Up.CaFile +
              "; proxy_ssl_name " + TerminatorName + "; proxy_ssl_server_name on; proxy_ssl_session_reuse on; ";
    return "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 65536;\n"
           "pid " + Dir + "/nginx.pid;\nerror_log " + Dir + "/error.log;\n"
           "load_module " + NginxModule + ";\n"
           "events { worker_connections 16384; }\n"
           "stream { server { listen " + Listen + "; " + tls + "proxy_pass " + Up.HostPort() + "; } }\n";
}

std::string HaproxyConfig(const std::string& Listen, const Upstream& Up)
{
    std::string server = "  server up " + Up.HostPort();
    if (Up.Tls)
        server += std::string(" ssl verify required ca-file ") + Up.CaFile + " sni str(" + TerminatorName +
                  ") verifyhost " + TerminatorName;
    return "global\n  nbthread 1\n  maxconn 8000\n"
           "defaults\n  mode tcp\n  timeout connect 10s\n  timeout client 10m\n  timeout server 10m\n"
           "listen smtp\n  bind " + Listen + "\n" + server + "\n";
}

// One fresh proxy process (or none, for the direct path) for one run.
class PathUnderTest {
public:
    PathUnderTest(PathKind Kind, const Options& O, const std::string& Root, Upstream Up = {})
        : FKind(Kind), FOptions(O), FRoot(Root), FUp(std::move(Up))
    {
        if (FUp.Address == SinkAddress && !FUp.Tls)
            FUp.Port = O.SinkPort;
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
        const std::string listen = std::string(Address()) + ":" + std::to_string(FOptions.ListenPort);
        if (FKind == PathKind::Relay) {
            std::string ini = "SMTPHost=" + FUp.Address + "\nHideEnabled=1\nHideSender=0\nSMTPPort=" +
                              std::to_string(FUp.Port) + "\nListenPort=" + std::to_string(FOptions.ListenPort) + "\n";
            if (FUp.Tls)
                ini += "SMTPSecurity=tls\nSMTPCAFile=" + FUp.CaFile + "\n";
            WriteFile(dir + "/Velmarin.ini", ini);
            std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + dir};
            env.insert(env.end(), FOptions.RelayEnv.begin(), FOptions.RelayEnv.end());
            FPid = Spawn({FOptions.Velmarin}, dir, env, dir + "/velmarin.log");
        } else if (FKind == PathKind::Nginx) {
            WriteFile(dir + "/nginx.conf", NginxProxyConfig(dir, listen, FUp));
            FPid = Spawn({"nginx", "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
                         dir, {}, dir + "/nginx.out");
        } else {
            WriteFile(dir + "/haproxy.cfg", HaproxyConfig(listen, FUp));
            FPid = Spawn({HaproxyBinary, "-db", "-f", dir + "/haproxy.cfg"}, dir, {}, dir + "/haproxy.out");
        }
        if (!WaitUntilListening(Address(), Port(), FPid, 30000)) {
            std::fprintf(stderr, "load_bench: %s did not start listening on %s:%d (see %s)\n",
                         PathName(FKind), Address(), Port(), dir.c_str());
            return false;
        }
        // Start-up is not part of any load.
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

    PathKind Kind() const { return FKind; }
    const char* Address() const
    {
        switch (FKind) {
        case PathKind::Direct: return SinkAddress;
        case PathKind::Relay: return RelayAddress;
        case PathKind::Nginx: return NginxAddress;
        case PathKind::Haproxy: return HaproxyAddress;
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
    Upstream FUp;
    pid_t FPid = -1;
    double FCpuAtStart = 0;
    long FRssAtStart = 0;
};

// The TLS terminator in front of the sink: nginx stream with ssl, with a
// session cache and tickets, logging per connection whether its session
// was resumed ("r") or not (".").
class TlsTerminator {
public:
    TlsTerminator(const Options& O, const std::string& Root, const testsupport::IssuedCertificate& Certificate)
    {
        FDir = Root + "/terminator";
        ::mkdir(FDir.c_str(), 0700);
        FLog = FDir + "/sessions.log";
        WriteFile(FDir + "/nginx.conf",
                  "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 65536;\n"
                  "pid " + FDir + "/nginx.pid;\nerror_log " + FDir + "/error.log;\n"
                  "load_module " + NginxModule + ";\n"
                  "events { worker_connections 16384; }\n"
                  "stream { log_format reuse '$ssl_session_reused';\n"
                  "  server { listen " + std::string(TerminatorAddress) + ":" + std::to_string(O.TlsPort) +
                      " ssl; ssl_certificate " + Certificate.CertFile + "; ssl_certificate_key " +
                      Certificate.KeyFile + "; ssl_session_cache shared:bench:10m; ssl_session_tickets on;\n"
                  "    access_log " + FLog + " reuse; proxy_pass " + SinkAddress + ":" +
                      std::to_string(O.SinkPort) + "; } }\n");
        FPid = Spawn({"nginx", "-p", FDir + "/", "-c", FDir + "/nginx.conf", "-e", FDir + "/error.log"}, FDir, {},
                     FDir + "/nginx.out");
        if (!WaitUntilListening(TerminatorAddress, O.TlsPort, FPid, 30000)) {
            std::fprintf(stderr, "load_bench: the TLS terminator did not start (see %s)\n", FDir.c_str());
            Stop(FPid);
            FPid = -1;
        }
    }
    ~TlsTerminator() { Stop(FPid); }
    TlsTerminator(const TlsTerminator&) = delete;
    TlsTerminator& operator=(const TlsTerminator&) = delete;

    bool Running() const { return FPid > 0; }

    // Sessions logged since the last call: resumed, and all.
    std::pair<long, long> TakeCounts()
    {
        const std::string text = ReadFile(FLog);
        long resumed = 0, all = 0;
        for (std::size_t i = FConsumed; i < text.size(); ++i) {
            if (text[i] == 'r')
                ++resumed;
            if (text[i] == '\n')
                ++all;
        }
        FConsumed = text.size();
        return {resumed, all};
    }

private:
    std::string FDir;
    std::string FLog;
    std::size_t FConsumed = 0;
    pid_t FPid = -1;
};

// A server that greets every connection and then holds it: the idle
// connections' far end, for any number of them (smtp-sink serves only so
// many at a time).
class IdleGreeter {
public:
    explicit IdleGreeter(int Port)
    {
        FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(Port));
        ::inet_pton(AF_INET, GreeterAddress, &a.sin_addr);
        FOk = ::bind(FListenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(FListenFd, 4096) == 0;
        if (FOk)
            FThread = std::thread([this] { Serve(); });
    }
    ~IdleGreeter()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
        for (int fd : FHeld)
            ::close(fd);
        ::close(FListenFd);
    }
    IdleGreeter(const IdleGreeter&) = delete;
    IdleGreeter& operator=(const IdleGreeter&) = delete;

    bool Ok() const { return FOk; }

private:
    void Serve()
    {
        const std::string greeting = "220 idle.bench.example ESMTP\r\n";
        while (!FStop) {
            pollfd p{FListenFd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int fd;
            while ((fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
                ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                FHeld.push_back(fd);
            }
        }
    }

    int FListenFd = -1;
    bool FOk = false;
    std::atomic<bool> FStop{false};
    std::vector<int> FHeld;
    std::thread FThread;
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

// VmRSS growth per idle client connection, KiB: a first lot of clients is
// opened and greeted, then Count more; the growth over the second lot is
// divided by Count, so that what the first connections set up once
// (allocator arenas, the log's first rows) is not charged to every one.
double IdleKiBPerClient(const PathUnderTest& Path, int Count)
{
    std::vector<int> fds;
    bool ok = OpenIdleClients(Path, std::min(Count, 100), fds);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = StatusKiB(Path.Pid(), "VmRSS");
    ok = ok && OpenIdleClients(Path, Count, fds);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = StatusKiB(Path.Pid(), "VmRSS");
    for (int fd : fds)
        ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "load_bench: not every idle client of %s was greeted (%zu open)\n",
                     Path.HostPort().c_str(), fds.size());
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

// A figure, or "-" when it was not measured (negative).
std::string Fig(double V, const char* Format)
{
    return V < 0 ? "-" : Num(V, Format);
}

// ---------------------------------------------------------------------------
// The figures of one run, per path; a negative value was not measured.

struct PathFigures {
    std::map<char, double> Ratio;  // load -> wall time / direct
    double CpuPerGbC = -1;
    double SyscallsPerMiBC = -1;
    double P50 = -1, P99 = -1;
    double IdleKiB = -1;
    double FlatFirstMs = -1, FlatLastMs = -1; // CPU ms per message, first and last batch
    double RssKiBPerMessage = -1;             // over the second half of the batches
    long TlsResumed = -1, TlsSessions = -1;
    double TlsCpuPerGbC = -1;
};

using Figures = std::map<PathKind, PathFigures>;

struct Bench {
    Options O;
    std::string Root;
    std::vector<PathKind> Paths;   // direct first, then the relay and the proxies
    std::vector<PathKind> Proxies; // the relay and the proxies
    std::vector<Load> Loads;
    std::string BigFile, PlainFile;
    long long BigBytes = 0;
    Figures F;
};

void RunLoads(Bench& B)
{
    std::printf("| load | direct s |");
    for (PathKind k : B.Proxies)
        std::printf(" %s s | %s/direct |", PathName(k), PathName(k));
    for (PathKind k : B.Proxies)
        std::printf(" %s CPU s |", PathName(k));
    std::printf(" relay peak RSS MiB (at start) | segments");
    for (PathKind k : B.Paths)
        std::printf(" %s", PathName(k));
    std::printf(" |\n|---|---|");
    for (std::size_t i = 0; i < B.Proxies.size() * 3 + 2; ++i)
        std::printf("---|");
    std::printf("\n");
    std::fflush(stdout);

    for (const Load& load : B.Loads) {
        if (B.O.Loads.find(load.Name) == std::string::npos)
            continue;
        std::map<PathKind, std::vector<RunResult>> runs;
        std::map<PathKind, bool> givenUp;
        for (int run = 0; run < B.O.Runs; ++run) {
            for (PathKind kind : B.Paths) {
                if (givenUp[kind])
                    continue;
                PathUnderTest path(kind, B.O, B.Root);
                if (!path.Start()) {
                    givenUp[kind] = true;
                    continue;
                }
                RunResult r = RunLoad(load, path, B.O, B.Root);
                std::fprintf(stderr, "  %c run %d %-7s %8.3f s  cpu %.2f s%s\n", load.Name, run + 1,
                             PathName(kind), r.Wall, r.Cpu, r.Ok ? "" : "  FAILED");
                if (!r.Ok)
                    givenUp[kind] = true;
                runs[kind].push_back(r);
            }
        }
        std::map<PathKind, Summary> s;
        for (PathKind kind : B.Paths)
            s[kind] = Summarise(runs[kind]);
        const Summary& d = s[PathKind::Direct];
        std::printf("| %c: %s | %s |", load.Name, load.Title.c_str(), Seconds(d).c_str());
        for (PathKind k : B.Proxies) {
            std::printf(" %s | %s |", Seconds(s[k]).c_str(), Ratio(s[k], d).c_str());
            if (s[k].Ok && d.Ok && d.Wall > 0)
                B.F[k].Ratio[load.Name] = s[k].Wall / d.Wall;
            if (load.Name == 'C' && s[k].Ok)
                B.F[k].CpuPerGbC = s[k].Cpu / (static_cast<double>(load.Bytes) / 1e9);
        }
        for (PathKind k : B.Proxies)
            std::printf(" %s |", s[k].Ok ? Num(s[k].Cpu, "%.2f").c_str() : "-");
        const Summary& rl = s[PathKind::Relay];
        std::printf(" %s |", rl.Ok ? (Num(static_cast<double>(rl.PeakKiB) / 1024.0, "%.1f") + " (" +
                                      Num(static_cast<double>(rl.StartKiB) / 1024.0, "%.1f") + ")").c_str()
                                   : "-");
        for (PathKind k : B.Paths)
            std::printf(" %s", s[k].Ok ? Num(s[k].Segments, "%.0f").c_str() : "-");
        std::printf(" |\n");
        std::fflush(stdout);
    }
}

// System calls of each proxy on load C, one run each under strace -c -f.
void CountSyscalls(Bench& B)
{
    const Load& load = B.Loads[2];
    std::printf("\nSystem calls on C (strace -c -f, one run each; strace slows the process, counts only):\n\n"
                "| path | calls | per MiB | busiest |\n|---|---|---|---|\n");
    for (PathKind kind : B.Proxies) {
        PathUnderTest path(kind, B.O, B.Root);
        if (!path.Start())
            continue;
        SyscallCount count(path.Pid(), B.Root + "/strace-C-" + PathName(kind));
        const RunResult r = RunLoad(load, path, B.O, B.Root);
        std::vector<std::pair<std::string, long>> top;
        const long total = count.Finish(top);
        std::string busiest;
        for (auto& [name, calls] : top)
            busiest += name + " " + std::to_string(calls) + ", ";
        if (!busiest.empty())
            busiest.resize(busiest.size() - 2);
        const double perMiB = static_cast<double>(total) / (static_cast<double>(load.Bytes) / (1024.0 * 1024.0));
        if (r.Ok && total > 0)
            B.F[kind].SyscallsPerMiBC = perMiB;
        std::printf("| %s | %ld | %.0f | %s |\n", PathName(kind), total, perMiB, r.Ok ? busiest.c_str() : "run failed");
        std::fflush(stdout);
    }
}

void MeasureLatency(Bench& B)
{
    const std::string message = Message(PlainHeaders(), B.O.MessageBytes, true);
    std::printf("\nLatency of one %d KB transaction (MAIL, RCPT, DATA, message) on a persistent "
                "connection, %d transactions:\n\n| path | p50 ms | p99 ms | p50 / direct |\n|---|---|---|---|\n",
                B.O.MessageBytes / 1024, B.O.LatencyTransactions);
    double directP50 = 0;
    for (PathKind kind : B.Paths) {
        PathUnderTest path(kind, B.O, B.Root);
        if (!path.Start())
            continue;
        const std::vector<double> t = Latencies(path, B.O.LatencyTransactions, message);
        if (t.empty()) {
            std::printf("| %s | failed | failed | - |\n", PathName(kind));
            continue;
        }
        const double p50 = Percentile(t, 50), p99 = Percentile(t, 99);
        if (kind == PathKind::Direct)
            directP50 = p50;
        else
            B.F[kind].P50 = p50, B.F[kind].P99 = p99;
        std::printf("| %s | %.3f | %.3f | %s |\n", PathName(kind), p50, p99,
                    directP50 > 0 ? Num(p50 / directP50, "%.2fx").c_str() : "-");
        std::fflush(stdout);
    }
}

void MeasureIdle(Bench& B)
{
    IdleGreeter greeter(B.O.SinkPort);
    if (!greeter.Ok()) {
        std::fprintf(stderr, "load_bench: the idle greeter cannot listen on %s:%d: idle memory left out\n",
                     GreeterAddress, B.O.SinkPort);
        return;
    }
    std::printf("\nMemory per idle client connection (%d clients after %d, VmRSS growth / clients):",
                B.O.IdleClients, std::min(B.O.IdleClients, 100));
    for (PathKind kind : B.Proxies) {
        Upstream greeterUp;
        greeterUp.Address = GreeterAddress;
        greeterUp.Port = B.O.SinkPort;
        PathUnderTest path(kind, B.O, B.Root, greeterUp);
        if (!path.Start())
            continue;
        const double kib = IdleKiBPerClient(path, B.O.IdleClients);
        B.F[kind].IdleKiB = kib;
        std::printf(" %s %s KiB", PathName(kind), kib < 0 ? "failed" : Num(kib, "%.2f").c_str());
        std::fflush(stdout);
    }
    std::printf("\n");
}

// --flat messages through one process of each proxy, in batches as A: the
// CPU per message of each batch and the RSS after it.
void MeasureFlat(Bench& B)
{
    const int batches = std::max(2, B.O.Flat / B.O.FlatBatch);
    std::printf("\nFlat cost: %d messages through one process in %d batches of %d (as A):\n\n"
                "| path | CPU ms/message, first batch | last batch | last / first | RSS MiB after first / last "
                "| RSS growth KiB/message, second half |\n|---|---|---|---|---|---|\n",
                batches * B.O.FlatBatch, batches, B.O.FlatBatch);
    for (PathKind kind : B.Proxies) {
        PathUnderTest path(kind, B.O, B.Root);
        if (!path.Start())
            continue;
        const Load batch{'A', "", B.PlainFile, false, B.O.FlatBatch, 0};
        std::vector<double> cpuMs;
        std::vector<long> rss;
        double cpuBefore = path.CpuUsed();
        for (int b = 0; b < batches; ++b) {
            const RunResult r = RunLoad(batch, path, B.O, B.Root);
            if (!r.Ok)
                break;
            const double cpu = path.CpuUsed();
            cpuMs.push_back((cpu - cpuBefore) / B.O.FlatBatch * 1000);
            cpuBefore = cpu;
            rss.push_back(StatusKiB(path.Pid(), "VmRSS"));
            std::fprintf(stderr, "  flat %s batch %d: %.3f ms CPU per message, RSS %ld KiB\n", PathName(kind), b + 1,
                         cpuMs.back(), rss.back());
        }
        if (static_cast<int>(cpuMs.size()) < batches) {
            std::printf("| %s | failed | | | | |\n", PathName(kind));
            continue;
        }
        PathFigures& f = B.F[kind];
        f.FlatFirstMs = cpuMs.front();
        f.FlatLastMs = cpuMs.back();
        const int half = batches / 2 - 1;
        f.RssKiBPerMessage = std::max(0.0, static_cast<double>(rss.back() - rss[static_cast<std::size_t>(half)]) /
                                               (static_cast<double>(batches - 1 - half) * B.O.FlatBatch));
        std::printf("| %s | %.3f | %.3f | %s | %.1f / %.1f | %.3f |\n", PathName(kind), f.FlatFirstMs, f.FlatLastMs,
                    f.FlatFirstMs > 0 ? Num(f.FlatLastMs / f.FlatFirstMs, "%.2f").c_str() : "-",
                    static_cast<double>(rss.front()) / 1024.0, static_cast<double>(rss.back()) / 1024.0,
                    f.RssKiBPerMessage);
        std::fflush(stdout);
    }
}

// With TLS to the server: each proxy speaks TLS to the terminator in front
// of the sink; the terminator counts the sessions resumed on A, and the
// proxies' CPU on C is measured.
void MeasureTls(Bench& B)
{
    testsupport::ThrowawayPki pki;
    const testsupport::IssuedCertificate certificate =
        pki.Issue("terminator", {{TerminatorName}, {TerminatorAddress}});
    TlsTerminator terminator(B.O, B.Root, certificate);
    if (!terminator.Running())
        return;
    Upstream tls;
    tls.Address = TerminatorAddress;
    tls.Port = B.O.TlsPort;
    tls.Tls = true;
    tls.CaFile = pki.CaFile();
    const Load& a = B.Loads[0];
    const Load& c = B.Loads[2];
    std::printf("\nWith TLS to the server (nginx stream with ssl in front of the sink, TLS from the first byte):\n\n"
                "| path | A s | sessions resumed on A | C s | CPU s on C | CPU s per GB on C |\n"
                "|---|---|---|---|---|---|\n");
    for (PathKind kind : B.Proxies) {
        PathUnderTest path(kind, B.O, B.Root, tls);
        if (!path.Start())
            continue;
        terminator.TakeCounts();
        const RunResult ra = RunLoad(a, path, B.O, B.Root);
        // The terminator logs a session when it ends.
        std::pair<long, long> counts{0, 0};
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        long resumed = 0, all = 0;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            counts = terminator.TakeCounts();
            resumed += counts.first;
            all += counts.second;
        } while (all < a.Messages && Clock::now() < deadline);
        path.Finish();

        std::vector<RunResult> cRuns;
        for (int run = 0; run < std::min(B.O.Runs, 3); ++run) {
            PathUnderTest big(kind, B.O, B.Root, tls);
            if (!big.Start())
                break;
            cRuns.push_back(RunLoad(c, big, B.O, B.Root));
            std::fprintf(stderr, "  TLS C run %d %-7s %8.3f s  cpu %.2f s\n", run + 1, PathName(kind),
                         cRuns.back().Wall, cRuns.back().Cpu);
        }
        terminator.TakeCounts();
        const Summary sc = Summarise(cRuns);
        PathFigures& f = B.F[kind];
        if (ra.Ok) {
            f.TlsResumed = resumed;
            f.TlsSessions = all;
        }
        if (sc.Ok)
            f.TlsCpuPerGbC = sc.Cpu / (static_cast<double>(c.Bytes) / 1e9);
        std::printf("| %s | %s | %s | %s | %s | %s |\n", PathName(kind),
                    ra.Ok ? Num(ra.Wall, "%.3f").c_str() : "failed",
                    ra.Ok ? (std::to_string(resumed) + " of " + std::to_string(all)).c_str() : "-",
                    Seconds(sc).c_str(), sc.Ok ? Num(sc.Cpu, "%.2f").c_str() : "-",
                    Fig(f.TlsCpuPerGbC, "%.2f").c_str());
        std::fflush(stdout);
    }
}

// ---------------------------------------------------------------------------
// The closing table: every figure beside the references, and its goal.

const char* Verdict(bool Measured, bool Met)
{
    return !Measured ? "not measured" : Met ? "met" : "not met";
}

void PrintGoals(const Bench& B)
{
    auto of = [&B](PathKind K) {
        auto it = B.F.find(K);
        return it == B.F.end() ? PathFigures{} : it->second;
    };
    const PathFigures r = of(PathKind::Relay), n = of(PathKind::Nginx), h = of(PathKind::Haproxy);
    std::printf("\nSummary (masking on; %d run(s), median):\n\n| measure | velmarin | nginx | haproxy | goal | |\n"
                "|---|---|---|---|---|---|\n", B.O.Runs);
    auto row = [](const std::string& Measure, const std::string& R, const std::string& N, const std::string& H,
                  const std::string& Goal, const char* Verdict) {
        std::printf("| %s | %s | %s | %s | %s | %s |\n", Measure.c_str(), R.c_str(), N.c_str(), H.c_str(), Goal.c_str(),
                    Verdict);
    };
    auto ratio = [](const PathFigures& P, char L) {
        auto it = P.Ratio.find(L);
        return it == P.Ratio.end() ? -1.0 : it->second;
    };
    for (const Load& load : B.Loads) {
        if (B.O.Loads.find(load.Name) == std::string::npos)
            continue;
        const double rv = ratio(r, load.Name), nv = ratio(n, load.Name), hv = ratio(h, load.Name);
        const bool measured = rv >= 0 && (nv >= 0 || hv >= 0);
        const bool met = measured && (nv < 0 || rv <= nv) && (hv < 0 || rv <= hv);
        row(std::string(1, load.Name) + ": " + load.Title + " (time / direct)", Fig(rv, "%.2fx"), Fig(nv, "%.2fx"),
            Fig(hv, "%.2fx"), "<= nginx's and haproxy's", Verdict(measured, met));
    }
    row("CPU seconds per GB on C", Fig(r.CpuPerGbC, "%.2f"), Fig(n.CpuPerGbC, "%.2f"), Fig(h.CpuPerGbC, "%.2f"),
        "<= 2x nginx", Verdict(r.CpuPerGbC >= 0 && n.CpuPerGbC > 0, r.CpuPerGbC <= 2 * n.CpuPerGbC));
    row("system calls per MiB on C", Fig(r.SyscallsPerMiBC, "%.0f"), Fig(n.SyscallsPerMiBC, "%.0f"),
        Fig(h.SyscallsPerMiBC, "%.0f"), "<= 2x nginx",
        Verdict(r.SyscallsPerMiBC >= 0 && n.SyscallsPerMiBC > 0, r.SyscallsPerMiBC <= 2 * n.SyscallsPerMiBC));
    row("p50 of one 10 KB transaction, ms", Fig(r.P50, "%.3f"), Fig(n.P50, "%.3f"), Fig(h.P50, "%.3f"), "<= nginx",
        Verdict(r.P50 >= 0 && n.P50 >= 0, r.P50 <= n.P50));
    row("p99 of one 10 KB transaction, ms", Fig(r.P99, "%.3f"), Fig(n.P99, "%.3f"), Fig(h.P99, "%.3f"),
        "<= 1.5x nginx", Verdict(r.P99 >= 0 && n.P99 >= 0, r.P99 <= 1.5 * n.P99));
    row("memory per idle connection, KiB", Fig(r.IdleKiB, "%.2f"), Fig(n.IdleKiB, "%.2f"), Fig(h.IdleKiB, "%.2f"),
        "<= 4 KiB", Verdict(r.IdleKiB >= 0, r.IdleKiB <= 4));
    auto flat = [](const PathFigures& P) { return P.FlatFirstMs > 0 ? P.FlatLastMs / P.FlatFirstMs : -1.0; };
    row("CPU per message, last batch / first (" + std::to_string(B.O.Flat) + " messages)", Fig(flat(r), "%.2fx"),
        Fig(flat(n), "%.2fx"), Fig(flat(h), "%.2fx"), "<= 1.2x", Verdict(flat(r) >= 0, flat(r) <= 1.2));
    row("RSS growth per message after the first half, KiB", Fig(r.RssKiBPerMessage, "%.3f"),
        Fig(n.RssKiBPerMessage, "%.3f"), Fig(h.RssKiBPerMessage, "%.3f"), "flat (<= 0.1 KiB)",
        Verdict(r.RssKiBPerMessage >= 0, r.RssKiBPerMessage <= 0.1));
    auto resumed = [](const PathFigures& P) {
        return P.TlsSessions < 0 ? std::string("-")
                                 : std::to_string(P.TlsResumed) + " of " + std::to_string(P.TlsSessions);
    };
    row("TLS: sessions resumed on A", resumed(r), resumed(n), resumed(h), ">= 90 %",
        Verdict(r.TlsSessions > 0, static_cast<double>(r.TlsResumed) >= 0.9 * static_cast<double>(r.TlsSessions)));
    row("TLS: CPU seconds per GB on C", Fig(r.TlsCpuPerGbC, "%.2f"), Fig(n.TlsCpuPerGbC, "%.2f"),
        Fig(h.TlsCpuPerGbC, "%.2f"), "<= 2x haproxy",
        Verdict(r.TlsCpuPerGbC >= 0 && h.TlsCpuPerGbC > 0, r.TlsCpuPerGbC <= 2 * h.TlsCpuPerGbC));
}

// Enough descriptors for the idle clients at both ends; children inherit it.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (::geteuid() == 0 && limit.rlim_max < 65536)
        limit.rlim_max = 65536;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int main(int argc, char** argv)
{
    Bench B;
    Options& O = B.O;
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
    if (O.Haproxy && !Executable(HaproxyBinary)) {
        std::fprintf(stderr, "load_bench: haproxy is not installed: left out\n");
        O.Haproxy = false;
    }
    if (O.Tls && !O.Nginx) {
        std::fprintf(stderr, "load_bench: the TLS case needs nginx (its terminator): left out\n");
        O.Tls = false;
    }
    if (O.Strace && !Executable("/usr/bin/strace")) {
        std::fprintf(stderr, "load_bench: strace is not installed: system calls left out\n");
        O.Strace = false;
    }
    RaiseDescriptorLimit();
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
    B.Root = rootTemplate;
    ::chmod(B.Root.c_str(), 0755); // smtp-sink drops to nobody

    // Messages.
    B.PlainFile = B.Root + "/plain.eml";
    const std::string many = B.Root + "/many.eml";
    B.BigFile = B.Root + "/big.eml";
    B.BigBytes = static_cast<long long>(O.BigMiB) * 1024 * 1024;
    WriteFile(B.PlainFile, Message(PlainHeaders(), O.MessageBytes, false));
    WriteFile(many, Message(ManyRecipientHeaders(), O.MessageBytes, false));
    const bool bigNeeded = O.Loads.find('C') != std::string::npos || O.Tls || O.Strace;
    if (bigNeeded)
        WriteFile(B.BigFile, Message(PlainHeaders(), static_cast<long>(B.BigBytes), false));

    // The sink, for the whole run.
    std::vector<std::string> sinkArgs{"/usr/sbin/smtp-sink"};
    if (root) {
        sinkArgs.push_back("-u");
        sinkArgs.push_back("nobody");
    }
    sinkArgs.push_back(std::string(SinkAddress) + ":" + std::to_string(O.SinkPort));
    sinkArgs.push_back("1024");
    const pid_t sink = Spawn(sinkArgs, B.Root, {}, B.Root + "/smtp-sink.log");
    if (!WaitUntilListening(SinkAddress, O.SinkPort, sink, 10000)) {
        std::fprintf(stderr, "load_bench: smtp-sink did not start on %s:%d (see %s/smtp-sink.log)\n",
                     SinkAddress, O.SinkPort, B.Root.c_str());
        Stop(sink);
        return 1;
    }

    B.Proxies.push_back(PathKind::Relay);
    if (O.Nginx)
        B.Proxies.push_back(PathKind::Nginx);
    if (O.Haproxy)
        B.Proxies.push_back(PathKind::Haproxy);
    B.Paths.push_back(PathKind::Direct);
    B.Paths.insert(B.Paths.end(), B.Proxies.begin(), B.Proxies.end());

    std::printf("velmarin load bench: %s, %d run(s) per load and path (median), masking on, "
                "sink smtp-sink on %s:%d, %s\n\n",
                O.Velmarin.c_str(), O.Runs, SinkAddress, O.SinkPort,
                ownNamespace ? "own network namespace" : "machine's network namespace");
    std::fflush(stdout);

    const std::string kb = std::to_string(O.MessageBytes / 1024);
    B.Loads = {
        {'A', std::to_string(O.Messages) + " x " + kb + " KB, new connection each, " + std::to_string(O.Sessions) +
                  " parallel",
         B.PlainFile, false, O.Messages, static_cast<long long>(O.Messages) * O.MessageBytes},
        {'B', std::to_string(O.Messages) + " x " + kb + " KB, " + std::to_string(O.Sessions) + " persistent sessions",
         B.PlainFile, true, O.Messages, static_cast<long long>(O.Messages) * O.MessageBytes},
        {'C', "1 x " + std::to_string(O.BigMiB) + " MiB", B.BigFile, false, 1, B.BigBytes},
        {'D', "as A, 60 To + 20 Cc", many, false, O.Messages, static_cast<long long>(O.Messages) * O.MessageBytes},
    };

    RunLoads(B);
    if (O.Strace)
        CountSyscalls(B);
    if (O.LatencyTransactions > 0)
        MeasureLatency(B);
    if (O.IdleClients > 0)
        MeasureIdle(B);
    if (O.Flat > 0)
        MeasureFlat(B);
    if (O.Tls)
        MeasureTls(B);
    PrintGoals(B);

    Stop(sink);
    if (O.Keep)
        std::printf("\nkept %s\n", B.Root.c_str());
    else
        std::filesystem::remove_all(B.Root);
    return 0;
}
