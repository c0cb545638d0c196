#pragma once

// Blocks of memory shared by all connections, taken while data moves and
// given back when a connection falls idle, so that an idle connection costs
// little and a busy one moves data in large blocks.

#include <cstddef>
#include <cstdint>

class TBufferPool {
public:
    static constexpr std::int32_t BlockSize = 64 * 1024;
    // Blocks kept for reuse; beyond that a returned block is freed.
    static constexpr std::size_t KeptBlocks = 32;

    static char* Take();
    static void Give(char* Block);
    // Blocks taken and not given back (for tests and benchmarks).
    static std::size_t InUse();
};

// One block of the pool, held only while it holds bytes.
class TPooledBlock {
public:
    TPooledBlock() = default;
    ~TPooledBlock() { Release(); }
    TPooledBlock(const TPooledBlock&) = delete;
    TPooledBlock& operator=(const TPooledBlock&) = delete;

    char* Data()
    {
        if (!FData)
            FData = TBufferPool::Take();
        return FData;
    }
    bool Held() const { return FData != nullptr; }
    void Release()
    {
        if (FData)
            TBufferPool::Give(FData);
        FData = nullptr;
    }

private:
    char* FData = nullptr;
};
