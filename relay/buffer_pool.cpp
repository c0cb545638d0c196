#include "relay/buffer_pool.h"

#include <memory>
#include <vector>

namespace {

struct TPool {
    std::vector<std::unique_ptr<char[]>> Free;
    std::size_t InUse = 0;
};

TPool& Pool()
{
    static TPool pool;
    return pool;
}

} // namespace

char* TBufferPool::Take()
{
    TPool& pool = Pool();
    ++pool.InUse;
    if (pool.Free.empty())
        return new char[BlockSize];
    char* block = pool.Free.back().release();
    pool.Free.pop_back();
    return block;
}

void TBufferPool::Give(char* Block)
{
    TPool& pool = Pool();
    --pool.InUse;
    if (pool.Free.size() < KeptBlocks)
        pool.Free.emplace_back(Block);
    else
        delete[] Block;
}

std::size_t TBufferPool::InUse()
{
    return Pool().InUse;
}
