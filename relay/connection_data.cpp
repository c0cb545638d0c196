#include "relay/connection_data.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// A broken invariant is a fault of the program's own: stop the handler
// (its error is shown) rather than move bytes out of bounds.
void Require(bool Holds, const char* What)
{
    if (!Holds)
        throw std::logic_error(std::string("Connection record: ") + What);
}

} // namespace

bool InvariantsHold(const TConnectionData& D)
{
    return 0 <= D.SendLimit && D.SendLimit <= D.Count && D.Count <= D.Capacity + THeaderFilter::GrowthRoom &&
           D.Capacity <= TConnectionData::BufferSize && D.Buffer[D.Count] == 0 && 0 <= D.ReplyHeldCount &&
           D.ReplyHeldCount <= TConnectionData::ReplyChunkSize && 0 <= D.OwnReplyCount &&
           D.OwnReplyCount <= TConnectionData::OwnReplySize;
}

void CommitReceived(TConnectionData& D, std::int32_t Received)
{
    Require(0 <= Received && Received <= ReceiveRoom(D), "receive beyond the buffer");
    D.Count += Received;
    D.Buffer[D.Count] = 0;
}

void ReleaseForSending(TConnectionData& D)
{
    D.SendLimit = D.Count;
}

void ConsumeSent(TConnectionData& D, std::int32_t Sent)
{
    Require(0 <= Sent && Sent <= D.SendLimit, "more sent than released");
    std::memmove(D.Buffer, D.Buffer + Sent, static_cast<std::size_t>(D.Count - Sent) + 1);
    D.Count -= Sent;
    D.SendLimit -= Sent;
}

void CommitReply(TConnectionData& D, std::int32_t Produced)
{
    Require(0 <= Produced && Produced <= ReplyRoom(D), "reply beyond the buffer");
    D.ReplyHeldCount += Produced;
}

void ConsumeReplySent(TConnectionData& D, std::int32_t Sent)
{
    Require(0 <= Sent && Sent <= D.ReplyHeldCount, "more sent than held");
    std::memmove(D.ReplyHeld, D.ReplyHeld + Sent, static_cast<std::size_t>(D.ReplyHeldCount - Sent));
    D.ReplyHeldCount -= Sent;
}

bool QueueOwnReply(TConnectionData& D, std::string_view Line)
{
    const std::size_t room = static_cast<std::size_t>(TConnectionData::OwnReplySize - D.OwnReplyCount);
    if (Line.size() + 2 > room)
        return false;
    std::memcpy(D.OwnReply + D.OwnReplyCount, Line.data(), Line.size());
    D.OwnReplyCount += static_cast<std::int32_t>(Line.size());
    D.OwnReply[D.OwnReplyCount++] = '\r';
    D.OwnReply[D.OwnReplyCount++] = '\n';
    return true;
}

void ConsumeOwnReplySent(TConnectionData& D, std::int32_t Sent)
{
    Require(0 <= Sent && Sent <= D.OwnReplyCount, "more sent than queued");
    std::memmove(D.OwnReply, D.OwnReply + Sent, static_cast<std::size_t>(D.OwnReplyCount - Sent));
    D.OwnReplyCount -= Sent;
}
