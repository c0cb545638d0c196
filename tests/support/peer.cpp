/*
 * Gives the test its own side of a loopback TCP connection using plain POSIX calls.
 * ConnectLoopback dials the program's listener, while ListenLoopback and AcceptOne take
 * connections the program makes. ReadAvailable and WriteAll move bytes without stalling the
 * caller. Every descriptor these functions hand out is non-blocking and close-on-exec, so reads
 * return at once and writes wait only inside a bounded poll. CloseFd resets the caller's variable
 * to -1, so a second call on it does nothing.
 */
#include "tests/support/peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Port 0 lets bind pick a free port; both values are put in network byte order here.
sockaddr_in Loopback(int Port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void MakeNonBlocking(int Fd)
{
    ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

int ConnectLoopback(int Port, int BufferBytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The buffers are set before connect so the connection starts with those sizes.
    if (BufferBytes > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &BufferBytes, sizeof BufferBytes);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &BufferBytes, sizeof BufferBytes);
    }
    sockaddr_in address = Loopback(Port);
    // A connect to a listening loopback socket completes in the kernel's
    // backlog, without the program having to accept first.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Non-blocking is set only after connect, so the connect above waits for completion instead of
    // failing with EINPROGRESS.
    MakeNonBlocking(fd);
    return fd;
}

Listening ListenLoopback()
{
    Listening result;
    result.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    ::bind(result.Fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(result.Fd, 16);
    socklen_t length = sizeof address;
    ::getsockname(result.Fd, reinterpret_cast<sockaddr*>(&address), &length);
    // For port 0, getsockname gives back the port that bind chose.
    result.Port = ntohs(address.sin_port);
    return result;
}

int AcceptOne(int ListenFd)
{
    const int fd = ::accept4(ListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return fd;
}

bool ReadAvailable(int Fd, std::string& Into)
{
    char chunk[65536];
    for (;;) {
        // MSG_DONTWAIT keeps each call from blocking, and the loop drains everything queued.
        const ssize_t got = ::recv(Fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            Into.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0)
            return false;
        // An empty socket still counts as open, so this returns true; any other error returns
        // false, just as a close does.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

bool WriteAll(int Fd, const std::string& Text)
{
    std::size_t done = 0;
    while (done < Text.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
        const ssize_t sent = ::send(Fd, Text.data() + done, Text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd watch{Fd, POLLOUT, 0};
            // Waits at most 5 seconds for room; a time-out or poll error gives up.
            if (::poll(&watch, 1, 5000) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

void CloseFd(int& Fd)
{
    if (Fd >= 0)
        ::close(Fd);
    // Reset to -1 so that a second close cannot hit a reused descriptor number.
    Fd = -1;
}

int FreePort()
{
    // The listener is closed at once, so the port the system chose is no longer listened on.
    Listening probe = ListenLoopback();
    const int port = probe.Port;
    CloseFd(probe.Fd);
    return port;
}

} // namespace testsupport
