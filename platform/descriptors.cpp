#include "platform/descriptors.h"

#include <algorithm>

#include <sys/resource.h>

namespace {

// A limit as a count of descriptors, unlimited counting as the ceiling.
long CountOf(rlim_t Limit)
{
    if (Limit == RLIM_INFINITY || Limit > static_cast<rlim_t>(DescriptorLimitCeiling))
        return DescriptorLimitCeiling;
    return static_cast<long>(Limit);
}

bool SetSoftLimit(rlimit Limits, long Soft)
{
    Limits.rlim_cur = static_cast<rlim_t>(Soft);
    return ::setrlimit(RLIMIT_NOFILE, &Limits) == 0;
}

} // namespace

long RaiseDescriptorLimit()
{
    rlimit Limits{};
    // Cannot fail for this resource; if it did, the limit every Linux
    // process starts with is the safe guess.
    if (::getrlimit(RLIMIT_NOFILE, &Limits) != 0)
        return 1024;
    const long Soft = CountOf(Limits.rlim_cur);
    const long Wanted = CountOf(Limits.rlim_max);
    if (Wanted <= Soft)
        return Soft;
    return SetSoftLimit(Limits, Wanted) ? Wanted : Soft;
}

long ClientCapacity(long DescriptorLimit, long Reserve)
{
    return std::max(0L, (DescriptorLimit - Reserve) / DescriptorsPerClient);
}
