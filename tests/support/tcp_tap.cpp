/*
 * Forwards loopback TCP connections to a target port on a worker thread and records the bytes that
 * pass each way; OnlyTlsRecords then checks a recording for whole TLS records. The constructor
 * listens and starts Run. Run polls the listener and every open Link, takes new clients through
 * Accept, and moves bytes through Pump. FMutex guards the FLinks list and the Seen strings, which
 * the test thread reads; all other Link fields are used by the worker alone. Links are deleted
 * only in the destructor, so a connection keeps its index in ToServer and ToClient.
 */
#include "tests/support/tcp_tap.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

// One forwarded connection: the accepted side, the side to the target, and
// for each direction (0: to the server, 1: to the client) the bytes read
// but not yet written on.
struct TcpTap::Link {
    int Fd[2] = {-1, -1}; // [0] the accepted client side, [1] the server side
    // Pending holds bytes read from one side but not yet written to the other; at most one chunk
    // per direction.
    std::string Pending[2];
    // ReadDone means the read side gave end-of-file or a hard error.
    bool ReadDone[2] = {false, false};
    // ShutDone means SHUT_WR has been passed on to the write side of that direction.
    bool ShutDone[2] = {false, false};
    // Seen is every byte read so far, per direction, appended under FMutex.
    std::string Seen[2];
    // Run skips Closed links: either both directions finished and both descriptors were closed, or
    // the target refused.
    bool Closed = false;
};

namespace {

void MakeNonBlocking(int Fd)
{
    ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
}

int ConnectTo(int Port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    MakeNonBlocking(fd);
    return fd;
}

} // namespace

// The loop walks the buffer record by record, and empty input counts as true. For example, header
// bytes 22, 3, 1, 0, 5 followed by five bytes give length 0x0005 = 5, so at moves by 10 and the
// loop ends.
bool OnlyTlsRecords(const std::string& Bytes, std::string* Why)
{
    std::size_t at = 0;
    while (at < Bytes.size()) {
        const auto byte = [&](std::size_t I) { return static_cast<unsigned char>(Bytes[at + I]); };
        // The five-byte check comes before any byte is read, so byte() never reads past the end.
        // The length is big-endian, taken from bytes 3 and 4.
        const bool header = at + 5 <= Bytes.size() && byte(0) >= 20 && byte(0) <= 23 && byte(1) == 3;
        const std::size_t length = header ? (std::size_t{byte(3)} << 8 | byte(4)) : 0;
        // A header whose length runs past the end, such as a cut-off last record, fails here too.
        if (!header || at + 5 + length > Bytes.size()) {
            if (Why)
                *Why = "no TLS record at offset " + std::to_string(at) + ": \"" +
                       Bytes.substr(at, 40) + "\"";
            return false;
        }
        at += 5 + length;
    }
    return true;
}

// Each failing step throws. The zeroed port lets bind choose one, and getsockname reads it back
// before the thread starts.
TcpTap::TcpTap(int TargetPort, const std::string& ListenAddress) : FTargetPort(TargetPort)
{
    FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (FListenFd < 0 || ::inet_pton(AF_INET, ListenAddress.c_str(), &address.sin_addr) != 1 ||
        ::bind(FListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(FListenFd, 16) != 0 ||
        ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("tap: cannot listen on " + ListenAddress);
    // Non-blocking, so Accept's loop ends with EAGAIN instead of stalling the worker.
    MakeNonBlocking(FListenFd);
    FPort = ntohs(address.sin_port);
    // The thread starts last, so Run only ever sees a listening descriptor.
    FThread = std::thread([this] { Run(); });
}

TcpTap::~TcpTap()
{
    // Run checks FStop on each pass, and its poll wakes within 50 ms, so the join is short.
    FStop = true;
    if (FThread.joinable())
        FThread.join();
    // Links closed in Run already hold -1, so only open descriptors are closed here.
    for (Link* link : FLinks) {
        for (int fd : link->Fd) {
            if (fd >= 0)
                ::close(fd);
        }
        delete link;
    }
    ::close(FListenFd);
}

std::vector<std::string> TcpTap::ToServer() const
{
    // The strings are copied under the lock because Pump appends to Seen on the worker thread.
    std::lock_guard lock(FMutex);
    std::vector<std::string> seen;
    for (const Link* link : FLinks)
        seen.push_back(link->Seen[0]);
    return seen;
}

std::vector<std::string> TcpTap::ToClient() const
{
    std::lock_guard lock(FMutex);
    std::vector<std::string> seen;
    for (const Link* link : FLinks)
        seen.push_back(link->Seen[1]);
    return seen;
}

int TcpTap::Connections() const
{
    std::lock_guard lock(FMutex);
    return static_cast<int>(FLinks.size());
}

void TcpTap::Accept()
{
    // Takes every pending client until accept4 fails, which happens when none is left.
    for (;;) {
        const int client = ::accept4(FListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0)
            return;
        auto* link = new Link;
        link->Fd[0] = client;
        // Each client gets a fresh connection to the target. A link is added even when that
        // connection fails, so Connections still counts it.
        link->Fd[1] = ConnectTo(FTargetPort);
        if (link->Fd[1] < 0) {
            // The target is not there: the client sees the connection close.
            ::close(client);
            link->Fd[0] = -1;
            link->Closed = true;
        }
        std::lock_guard lock(FMutex);
        FLinks.push_back(link);
    }
}

// Direction 0 reads the client side and writes the server side; 1 the
// reverse. A read happens only when nothing read before is still waiting,
// so the tap holds at most one chunk per direction and TCP's flow control
// reaches from one end to the other.
void TcpTap::Pump(Link& L, bool ToServer)
{
    // For example, ToServer gives way 0: read Fd[0] (the client) and write Fd[1] (the server).
    const int way = ToServer ? 0 : 1;
    const int from = L.Fd[way];
    const int to = L.Fd[1 - way];
    if (L.Pending[way].empty() && !L.ReadDone[way]) {
        char chunk[65536];
        const ssize_t got = ::recv(from, chunk, sizeof chunk, 0);
        if (got > 0) {
            L.Pending[way].assign(chunk, static_cast<std::size_t>(got));
            std::lock_guard lock(FMutex);
            L.Seen[way].append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            L.ReadDone[way] = true;
        }
    }
    while (!L.Pending[way].empty()) {
        const ssize_t sent = ::send(to, L.Pending[way].data(), L.Pending[way].size(), MSG_NOSIGNAL);
        // A full socket leaves the rest for a later pass. A hard error drops the pending bytes and
        // ends the direction, so it is shut down below.
        if (sent <= 0) {
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                L.Pending[way].clear();
                L.ReadDone[way] = true;
            }
            break;
        }
        L.Pending[way].erase(0, static_cast<std::size_t>(sent));
    }
    // The half close is passed on only after every read byte has been written, so the far end sees
    // end-of-file after the last byte.
    if (L.ReadDone[way] && L.Pending[way].empty() && !L.ShutDone[way]) {
        ::shutdown(to, SHUT_WR);
        L.ShutDone[way] = true;
    }
}

void TcpTap::Run()
{
    while (!FStop) {
        std::vector<pollfd> watch{{FListenFd, POLLIN, 0}};
        // A snapshot of FLinks lets Pump run without holding FMutex.
        std::vector<Link*> links;
        {
            std::lock_guard lock(FMutex);
            links = FLinks;
        }
        for (Link* link : links) {
            if (link->Closed)
                continue;
            for (int way = 0; way < 2; ++way) {
                short events = 0;
                // The read side is watched only when nothing is pending, which mirrors Pump's
                // rule; the write side is watched only while something is pending.
                if (link->Pending[way].empty() && !link->ReadDone[way])
                    watch.push_back({link->Fd[way], POLLIN, 0});
                if (!link->Pending[way].empty())
                    events = POLLOUT;
                if (events)
                    watch.push_back({link->Fd[1 - way], events, 0});
            }
        }
        ::poll(watch.data(), watch.size(), 50);
        // Links accepted here join the snapshot on the next pass.
        Accept();
        for (Link* link : links) {
            if (link->Closed)
                continue;
            Pump(*link, true);
            Pump(*link, false);
            // Once both directions are shut, both descriptors are closed and the link is marked
            // Closed.
            if (link->ShutDone[0] && link->ShutDone[1]) {
                link->Closed = true;
                for (int& fd : link->Fd) {
                    ::close(fd);
                    fd = -1;
                }
            }
        }
    }
}

} // namespace testsupport
