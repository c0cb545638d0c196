#pragma once

// A scripted SMTP server on 127.0.0.1 for the relay's tests. It records
// every byte each connection sends it and answers like a plain server:
// a greeting, 250 to commands, 354 to DATA, 250 after the final dot,
// 221 to QUIT. It answers all commands that arrived together in one
// write, the way a pipelining server batches its replies. A connection can
// be paused (nothing more is read, so its data backs up into the kernel)
// or closed from the server's side.

#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <string>
#include <vector>

class TestSmtpServer : public QObject {
public:
    explicit TestSmtpServer(bool OfferPipelining = false);
    ~TestSmtpServer() override;

    int Port() const { return FServer.serverPort(); }

    struct Session {
        QTcpSocket* Socket = nullptr;
        std::string Received; // every byte the relay sent
        std::string Replies;  // every byte sent back
        std::string Pending;  // received, not yet answered
        bool InData = false;
        bool Paused = false;
        bool Closed = false;
        int Messages = 0;
    };

    int SessionCount() const { return static_cast<int>(FSessions.size()); }
    Session& At(int Index) { return *FSessions.at(Index); }

    // New connections start paused (for a server that never reads).
    bool PauseNewSessions = false;
    // The answer to QUIT (a long one tests a slow client).
    std::string QuitReply = "221 2.0.0 bye\r\n";
    // How long the answer to a message's final dot takes.
    int MessageAnswerDelayMs = 0;
    // The answer to EHLO in place of the usual one (empty: the usual), cut
    // at the offsets of EhloCuts (ascending) into writes PieceDelayMs
    // apart, so that the relay gets it in pieces. A cut reply is answered
    // on its own: send EHLO alone.
    std::string EhloReply;
    std::vector<std::size_t> EhloCuts;
    int PieceDelayMs = 5;
    // The most the server lets pile up inside Qt while paused.
    static constexpr int ReadBufferBytes = 1024;

    void SetPaused(int Index, bool Paused);
    void CloseSession(int Index);

private:
    void Accept();
    void Serve(Session& S);
    void Answer(Session& S);
    std::string ReplyTo(Session& S, const std::string& Line);
    std::string EhloAnswer(Session& S);

    QTcpServer FServer;
    bool FPipelining;
    std::vector<std::unique_ptr<Session>> FSessions;
};
