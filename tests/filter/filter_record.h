#pragma once

#include "relay/header_filter.h"

#include <cstdint>

// A buffer of client bytes with the header filter of one message, as the
// filter's tables, its fuzzer and its benchmark drive the filter on its
// own: the same calls the dialogue (relay/dialogue.h) makes, over a buffer
// of the size the filter holds at most undecided.
//
// Invariants: 0 <= SendLimit <= Count <= Capacity + the header filter's
// growth room, and Buffer[Count] == 0.
// The zero is only a sentinel: the client's data may itself hold zero bytes,
// so every move and scan of Buffer goes by Count.
struct TFilterRecord {
    static constexpr std::int32_t BufferSize = 1000;

    // Bytes received from the client and not yet sent to the gateway. Reads
    // fill it up to Capacity; the header filter may add up to its growth
    // room beyond (a masked field that names no one grows).
    char Buffer[BufferSize + THeaderFilter::GrowthRoom + 1] = {};
    std::int32_t Capacity = BufferSize;
    std::int32_t Count = 0;
    // Leading bytes of Buffer whose fate is decided and that may be sent.
    std::int32_t SendLimit = 0;

    // The header filter, which edits Buffer while a message's header passes.
    THeaderFilter HeaderFilter;
};

// --- the buffer arithmetic -------------------------------------------------
// Every change of Count and SendLimit goes through these, which keep the
// record's invariants.

// Whether 0 <= SendLimit <= Count <= Capacity (+ the filter's growth room)
// and Buffer[Count] == 0.
bool InvariantsHold(const TFilterRecord& D);

// Buffer as the header filter sees it.
inline TFilterBuffer HeaderFilterBuffer(TFilterRecord& D)
{
    return {D.Buffer, D.Capacity + THeaderFilter::GrowthRoom, D.Count, D.SendLimit};
}

// Room for the next receive, at Buffer + Count.
inline char* ReceiveArea(TFilterRecord& D) { return D.Buffer + D.Count; }
inline std::int32_t ReceiveRoom(const TFilterRecord& D) { return D.Count < D.Capacity ? D.Capacity - D.Count : 0; }
// Takes Received bytes just placed at ReceiveArea into the held data.
void CommitReceived(TFilterRecord& D, std::int32_t Received);
// Releases every held byte for sending (no header filtering).
void ReleaseForSending(TFilterRecord& D);
// Drops the first Sent released bytes, which have been sent, and moves the
// rest (with its terminating zero) to the start.
void ConsumeSent(TFilterRecord& D, std::int32_t Sent);
