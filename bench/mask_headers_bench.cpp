// Header masking throughput against a plain copy of the same bytes through
// the same 1000-byte buffer, reads as large as the buffer allows.

#include "tests/filter/filter_record.h"
#include "relay/header_filter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

std::string Recipients(const char* Prefix, int Count)
{
    std::string List;
    for (int I = 0; I < Count; ++I) {
        if (I > 0)
            List += ",\r\n\t";
        List += '"';
        List += Prefix;
        List += " Number ";
        List += std::to_string(I);
        List += "\" <";
        List += Prefix;
        List += '.';
        List += std::to_string(I);
        List += "@mail.example.org>";
    }
    return List;
}

// A header block as a mail client writes it, 50 recipients in To and in Cc.
const std::string& HeaderBlock()
{
    static const std::string Block =
        "Return-Path: <sender@example.org>\r\n"
        "Message-ID: <20240101100000.12345@host.example.org>\r\n"
        "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
        "From: \"The Sender\" <sender@example.org>\r\n"
        "To: " + Recipients("to", 50) + "\r\n"
        "Cc: " + Recipients("cc", 50) + "\r\n"
        "Subject: Minutes of the meeting\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=us-ascii\r\n"
        "Content-Transfer-Encoding: 7bit\r\n"
        "\r\n";
    return Block;
}

// The same with every name in two adjacent encoded words, which the filter
// decodes as one text.
const std::string& EncodedHeaderBlock()
{
    static const std::string Block = [] {
        std::string List;
        for (int I = 0; I < 50; ++I)
            List += (I ? ",\r\n\t" : "") + std::string("=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= =?UTF-8?Q?_Number_") +
                    std::to_string(I) + "?= <j." + std::to_string(I) + "@mail.example.org>";
        return "From: \"The Sender\" <sender@example.org>\r\nTo: " + List + "\r\nCc: " + List +
               "\r\nSubject: Minutes\r\n\r\n";
    }();
    return Block;
}

// The client-to-server loop: read into Buffer, optionally mask, send what
// is released, with the relay's buffer arithmetic.
template <bool Mask>
void PassThroughBuffer(TFilterRecord& D, const std::string& Text, std::size_t& Sent)
{
    const TLogFn NoLog;
    const bool HideSender = false;
    if (Mask)
        BeginHeaderFilter(D.HeaderFilter, HeaderFilterBuffer(D));
    for (std::size_t Read = 0; Read < Text.size();) {
        const std::size_t N = std::min<std::size_t>(static_cast<std::size_t>(ReceiveRoom(D)), Text.size() - Read);
        std::memcpy(ReceiveArea(D), Text.data() + Read, N);
        Read += N;
        CommitReceived(D, static_cast<std::int32_t>(N));
        if (Mask && D.HeaderFilter.Active)
            MaskHeaders(D.HeaderFilter, HeaderFilterBuffer(D), D.Count, HideSender, NoLog);
        else
            ReleaseForSending(D);
        Sent += static_cast<std::size_t>(D.SendLimit);
        ConsumeSent(D, D.SendLimit);
    }
    if (D.HeaderFilter.Active)
        FinishHeaderFilter(D.HeaderFilter, HeaderFilterBuffer(D), D.Count);
    Sent += static_cast<std::size_t>(D.Count);
    ConsumeSent(D, D.SendLimit);
}

template <bool Mask, const std::string& (*Block)() = HeaderBlock>
void Run(benchmark::State& State)
{
    const std::string& Text = Block();
    TFilterRecord D;
    for (auto _ : State) {
        std::size_t Sent = 0;
        PassThroughBuffer<Mask>(D, Text, Sent);
        benchmark::DoNotOptimize(Sent);
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) *
                            static_cast<std::int64_t>(Text.size()));
    State.counters["block_bytes"] = static_cast<double>(Text.size());
}

void BM_MaskHeaders(benchmark::State& State) { Run<true>(State); }
void BM_PlainCopy(benchmark::State& State) { Run<false>(State); }
void BM_MaskHeadersEncodedNames(benchmark::State& State) { Run<true, EncodedHeaderBlock>(State); }

} // namespace

BENCHMARK(BM_MaskHeaders);
BENCHMARK(BM_PlainCopy);
BENCHMARK(BM_MaskHeadersEncodedNames);

BENCHMARK_MAIN();
