#include "tests/filter/filter_record.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// A broken invariant is a fault of the program's own: stop the handler
// (its error is shown) rather than move bytes out of bounds.
void Require(bool Holds, const char* What)
{
    if (!Holds)
        throw std::logic_error(std::string("Filter record: ") + What);
}

} // namespace

bool InvariantsHold(const TFilterRecord& D)
{
    return 0 <= D.SendLimit && D.SendLimit <= D.Count && D.Count <= D.Capacity + THeaderFilter::GrowthRoom &&
           D.Capacity <= TFilterRecord::BufferSize && D.Buffer[D.Count] == 0;
}

void CommitReceived(TFilterRecord& D, std::int32_t Received)
{
    Require(0 <= Received && Received <= ReceiveRoom(D), "receive beyond the buffer");
    D.Count += Received;
    D.Buffer[D.Count] = 0;
}

void ReleaseForSending(TFilterRecord& D)
{
    D.SendLimit = D.Count;
}

void ConsumeSent(TFilterRecord& D, std::int32_t Sent)
{
    Require(0 <= Sent && Sent <= D.SendLimit, "more sent than released");
    std::memmove(D.Buffer, D.Buffer + Sent, static_cast<std::size_t>(D.Count - Sent) + 1);
    D.Count -= Sent;
    D.SendLimit -= Sent;
}
