// The SMTP dialogue object driven with both directions interleaved: client
// bytes as they come, server replies made of whole reply lines, ends of
// either stream, and a shell that takes the dialogue's output in pieces.
//
// Input: one option byte (bit 0 sender masking, bit 1 masking off, bit 2 the
// STARTTLS preamble first), four bytes that seed the cutting, then steps:
// a step byte (bit 7: from the server; bits 0-6: the length, 0 meaning an
// end-of-file of that side) followed by that many bytes. Server bytes are
// made into reply lines ("250-" or "250 " and printable text, CR LF), with
// the code taken from the first byte.
//
// Checked: no crash (the sanitizers), the dialogue never takes more than it
// is fed, never releases more than it holds, hands the client only whole,
// well-formed reply lines when the server sent whole lines, and gives the
// same bytes to both sides however the steps are cut into reads.

#include "relay/dialogue.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& What)
{
    std::fprintf(stderr, "dialogue fault: %s\n", What.c_str());
    std::abort();
}

void Require(bool Holds, const std::string& What)
{
    if (!Holds)
        Fail(What);
}

struct TStep {
    bool FromServer;
    bool End;
    std::string Bytes;
};

// Server bytes as whole reply lines: the first byte picks the code, the
// rest is the text; a line with more to follow after each 40 bytes.
std::string ReplyLines(std::string_view Raw)
{
    static const char* const Codes[] = {"220", "250", "354", "221", "503", "451", "334", "235"};
    std::string code = Codes[static_cast<unsigned char>(Raw[0]) % 8];
    std::string text;
    for (const char c : Raw.substr(1))
        text.push_back(c >= 0x20 && c < 0x7f ? c : 'x');
    std::string lines;
    for (std::size_t at = 0; at + 40 < text.size(); at += 40)
        lines += code + "-" + text.substr(at, 40) + "\r\n";
    const std::size_t last = text.size() - text.size() % 40;
    return lines + code + " " + (text.size() > 40 ? text.substr(last) : text) + "\r\n";
}

std::vector<TStep> Steps(std::string_view Data)
{
    std::vector<TStep> steps;
    while (!Data.empty()) {
        const auto head = static_cast<unsigned char>(Data[0]);
        Data.remove_prefix(1);
        const bool fromServer = (head & 0x80) != 0;
        const std::size_t length = std::min<std::size_t>(head & 0x7f, Data.size());
        if (length == 0) {
            steps.push_back({fromServer, true, {}});
            continue;
        }
        const std::string_view bytes = Data.substr(0, length);
        Data.remove_prefix(length);
        steps.push_back({fromServer, false, fromServer ? ReplyLines(bytes) : std::string(bytes)});
    }
    return steps;
}

struct TRun {
    std::string ToServer;
    std::string ToClient;
    int Unasked = 0;
    bool Ended = false;
};

class TShell {
public:
    TShell(std::uint8_t Options, std::mt19937* Cutter) : FCutter(Cutter)
    {
        FLive.FHideSender = (Options & 1) != 0;
        FLive.FHideEnabled = (Options & 2) == 0;
        if ((Options & 4) != 0)
            FDialogue.BeginPreamble("[127.0.0.1]");
    }

    void Feed(const TStep& Step)
    {
        if (Step.End) {
            if (Step.FromServer)
                FDialogue.ServerEnded();
            else
                FDialogue.ClientEnded();
            Drain();
            return;
        }
        std::string_view rest = Step.Bytes;
        while (!rest.empty()) {
            const std::size_t piece = FCutter ? std::min<std::size_t>(rest.size(), 1 + (*FCutter)() % 50) : rest.size();
            const std::size_t taken = Step.FromServer ? FDialogue.FeedServer(rest.data(), piece)
                                                      : FDialogue.FeedClient(rest.data(), piece);
            Require(taken <= piece, "took more than it was fed");
            if (FDialogue.TlsWanted())
                FDialogue.TlsEstablished();
            Drain();
            if (taken == 0)
                break; // the side waits (full, ended, or the handshake)
            rest.remove_prefix(taken);
        }
    }

    TRun Result()
    {
        Drain();
        FRun.Unasked = FDialogue.UnaskedReplies();
        FRun.Ended = FDialogue.Verdict().Ends;
        return FRun;
    }

private:
    // The shell takes what is owed in pieces, as short sends would.
    void Drain()
    {
        for (int round = 0; round < 100000; ++round) {
            const std::string_view toServer = FDialogue.ToServer();
            const std::string_view toClient = FDialogue.ToClient();
            if (toServer.empty() && toClient.empty())
                return;
            if (!FDialogue.PreambleRunning() && !FDialogue.TlsWanted())
                Require(toServer.size() <= static_cast<std::size_t>(FDialogue.ClientCount()),
                        "released more than held");
            if (!toServer.empty()) {
                const std::size_t n = Piece(toServer.size());
                if (!FDialogue.PreambleRunning())
                    FRun.ToServer.append(toServer.substr(0, n));
                FDialogue.ServerTook(n);
            }
            if (!toClient.empty()) {
                const std::size_t n = Piece(toClient.size());
                FRun.ToClient.append(toClient.substr(0, n));
                FDialogue.ClientTook(n);
            }
        }
        Fail("the output does not drain");
    }

    std::size_t Piece(std::size_t Size) { return FCutter ? 1 + (*FCutter)() % Size : Size; }

    TLiveSettings FLive;
    TSmtpDialogue FDialogue{FLive, nullptr};
    std::mt19937* FCutter;
    TRun FRun;
};

// Every complete line the client got is a reply line with a code.
void CheckClientLines(const TRun& Run)
{
    const std::string& ToClient = Run.ToClient;
    std::size_t start = 0;
    for (std::size_t lf = ToClient.find('\n'); lf != std::string::npos; lf = ToClient.find('\n', start)) {
        const std::string_view line(ToClient.data() + start, lf + 1 - start);
        Require(ReplyCodeOf(line) != 0, "a malformed line for the client: " + std::string(line.substr(0, 60)));
        start = lf + 1;
    }
    // A dialogue that ended stops taking the server's bytes, in mid-line
    // too.
    Require(Run.Ended || start == ToClient.size(), "a partial line for the client");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Bytes, std::size_t Size)
{
    if (Size < 5)
        return 0;
    const std::uint8_t options = Bytes[0];
    const std::uint32_t seed = Bytes[1] | (Bytes[2] << 8) | (Bytes[3] << 16) | (static_cast<std::uint32_t>(Bytes[4]) << 24);
    const auto steps = Steps(std::string_view(reinterpret_cast<const char*>(Bytes) + 5, Size - 5));

    TShell whole(options, nullptr);
    for (const TStep& step : steps)
        whole.Feed(step);
    const TRun a = whole.Result();

    std::mt19937 cutter(seed);
    TShell cut(options, &cutter);
    for (const TStep& step : steps)
        cut.Feed(step);
    const TRun b = cut.Result();

    if ((options & 4) == 0) {
        CheckClientLines(a);
        CheckClientLines(b);
    }
    // A reply that answers no command makes the order of own replies depend
    // on when the client was read; a real server sends none but its last.
    // An end of the dialogue cuts both runs at a point that depends on the
    // reads too.
    if (a.Unasked > 0 || b.Unasked > 0 || a.Ended || b.Ended)
        return 0;
    Require(a.ToServer == b.ToServer, "server bytes depend on the cutting");
    Require(a.ToClient == b.ToClient, "client bytes depend on the cutting");
    return 0;
}
