#include "tests/filter/filter_driver.h"

#include "tests/filter/filter_record.h"
#include "relay/header_filter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

namespace filtertest {
namespace {

class TFeeder {
public:
    TFeeder(std::string_view Data, const TFeedPlan& Plan) : FData(Data), FPlan(Plan)
    {
        FLog = [this](const std::string& Text) { FResult.Log.push_back(Text); };
    }

    TFeedResult Run()
    {
        if (FPlan.GoAtStart)
            ServerReply(TReply::Go);
        std::size_t Reply = 0;
        const std::size_t Pieces = std::max<std::size_t>(FPlan.Arrivals.size(), 1);
        for (std::size_t I = 0; I < Pieces; ++I) {
            const bool Last = I + 1 == Pieces;
            const std::size_t Size = Last ? FData.size() - FArrived : FPlan.Arrivals[I];
            FArrived = std::min(FData.size(), FArrived + Size);
            ReadWhileAvailable();
            for (; Reply < FPlan.Replies.size() && FPlan.Replies[Reply].AfterArrival <= I; ++Reply)
                ServerReply(FPlan.Replies[Reply].Reply);
        }
        for (; Reply < FPlan.Replies.size(); ++Reply)
            ServerReply(FPlan.Replies[Reply].Reply);
        if (FPlan.ReplyAtEnd)
            ServerReply(TReply::Other);
        FResult.ParsingAtEnd = FD->HeaderFilter.Active;
        return std::move(FResult);
    }

private:
    void ReadWhileAvailable()
    {
        while (FRead < FArrived && !Failed()) {
            if (ReceiveRoom(*FD) > 0)
                Read();
            Send();
        }
    }

    void Read()
    {
        const auto Room = static_cast<std::size_t>(ReceiveRoom(*FD));
        const std::size_t N = std::min(Room, FArrived - FRead);
        std::memcpy(ReceiveArea(*FD), FData.data() + FRead, N);
        FRead += N;
        CommitReceived(*FD, static_cast<std::int32_t>(N));
        // As the message scan runs it: up to the end of the held data.
        if (FD->HeaderFilter.Active)
            MaskHeaders(FD->HeaderFilter, HeaderFilterBuffer(*FD), FD->Count, FPlan.HideSender, FLog);
        else
            ReleaseForSending(*FD);
        Check("read");
        if (FD->Count == FD->Capacity && FD->SendLimit == 0)
            Violate("full buffer with nothing released: the reader would stall");
    }

    // Sends the released bytes, all of them or as many as the budget allows.
    void Send()
    {
        std::size_t N = static_cast<std::size_t>(FD->SendLimit);
        if (FPlan.SendBudget != 0)
            N = std::min(N, FPlan.SendBudget);
        FResult.Server.append(FD->Buffer, N);
        ConsumeSent(*FD, static_cast<std::int32_t>(N));
        Check("send");
    }

    void SendAll()
    {
        while (FD->SendLimit > 0 && !Failed())
            Send();
    }

    void ServerReply(TReply Reply)
    {
        FResult.RepliesAt.push_back({FRead, Reply});
        // Every reply ends what the filter was doing: the bytes before it
        // belong to the last message (or to none); a go-ahead starts a new
        // message at the bytes still to come.
        if (FD->HeaderFilter.Active)
            FinishHeaderFilter(FD->HeaderFilter, HeaderFilterBuffer(*FD), FD->Count);
        ReleaseForSending(*FD);
        if (Reply == TReply::Go && FPlan.HideEnabled)
            BeginHeaderFilter(FD->HeaderFilter, HeaderFilterBuffer(*FD), ++FMessages);
        Check("server reply");
        SendAll();
    }

    void Check(const char* Step)
    {
        if (!InvariantsHold(*FD))
            Violate(std::string("buffer invariants broken after ") + Step);
    }

    void Violate(std::string Text) { FResult.Violations.push_back(std::move(Text)); }
    bool Failed() const { return !FResult.Violations.empty(); }

    std::string_view FData;
    const TFeedPlan& FPlan;
    TLogFn FLog;
    // On the heap, as in the relay, so the sanitizers see overruns of Buffer.
    std::unique_ptr<TFilterRecord> FD = std::make_unique<TFilterRecord>();
    std::size_t FArrived = 0; // bytes that have reached the client socket
    std::size_t FRead = 0;    // bytes read from it
    std::uint64_t FMessages = 0;
    TFeedResult FResult;
};

} // namespace

TFeedResult Feed(std::string_view ClientData, const TFeedPlan& Plan)
{
    return TFeeder(ClientData, Plan).Run();
}

std::vector<std::size_t> RandomArrivals(std::size_t Total, std::uint32_t Seed, std::size_t MaxPiece)
{
    std::mt19937 Random(Seed);
    std::uniform_int_distribution<std::size_t> Size(1, std::max<std::size_t>(MaxPiece, 1));
    std::vector<std::size_t> Pieces;
    for (std::size_t Done = 0; Done < Total;) {
        const std::size_t N = std::min(Size(Random), Total - Done);
        Pieces.push_back(N);
        Done += N;
    }
    return Pieces;
}

} // namespace filtertest
