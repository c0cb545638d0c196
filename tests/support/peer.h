#pragma once

// Plain POSIX sockets for the test's side of a connection: a client that
// connects to the program's listener, or a listener the program's gateway
// connects to. All of them stay on 127.0.0.1 and never block the loop.

#include <string>

namespace testsupport {

// A connected descriptor to 127.0.0.1:Port (non-blocking after connect), or
// -1. BufferBytes, when given, sets the kernel's buffers before connecting,
// so that a test can fill the connection with little data.
int ConnectLoopback(int Port, int BufferBytes = 0);

// A listening descriptor on 127.0.0.1 with a port chosen by the system.
struct Listening {
    int Fd = -1;
    int Port = 0;
};
Listening ListenLoopback();

// Accepts one pending connection without blocking; -1 when none yet.
int AcceptOne(int ListenFd);

// Reads whatever has arrived without blocking and appends it to Into.
// Returns false once the peer has closed.
bool ReadAvailable(int Fd, std::string& Into);

// Writes all of Text, waiting on the socket (bounded) when it is full.
bool WriteAll(int Fd, const std::string& Text);

void CloseFd(int& Fd);

// A port nobody listens on right now (bound and released at once).
int FreePort();

} // namespace testsupport
