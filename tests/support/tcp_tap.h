#pragma once

// A TCP tap for the tests: it listens on a loopback address, forwards every
// connection it accepts to a target port on 127.0.0.1, and keeps the raw
// bytes that passed each way. Put between the relay and a server, it shows
// what really went over the wire (plain text or TLS records), independent
// of what either end says it did.
//
// It runs on a thread of its own with non-blocking descriptors and a poll
// that wakes at least every 50 ms, so stopping it never waits long. Half
// closes are passed on, so the ends see each other's end-of-file.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Whether Bytes are nothing but whole TLS records (content type 20 to 23,
// version 3.x, and the length each header gives); where not, Why says at
// which offset and what was found there.
bool OnlyTlsRecords(const std::string& Bytes, std::string* Why = nullptr);

class TcpTap {
public:
    explicit TcpTap(int TargetPort, const std::string& ListenAddress = "127.0.0.1");
    ~TcpTap();
    TcpTap(const TcpTap&) = delete;
    TcpTap& operator=(const TcpTap&) = delete;

    int Port() const { return FPort; }
    // The bytes each way of each connection so far, in the order accepted.
    std::vector<std::string> ToServer() const;
    std::vector<std::string> ToClient() const;
    int Connections() const;

private:
    struct Link;
    void Run();
    void Accept();
    void Pump(Link& L, bool ToServer);

    int FListenFd = -1;
    int FPort = 0;
    int FTargetPort = 0;
    std::atomic<bool> FStop{false};
    mutable std::mutex FMutex;
    std::vector<Link*> FLinks;
    std::thread FThread;
};

} // namespace testsupport
