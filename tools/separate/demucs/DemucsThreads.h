#pragma once

#include <cstdint>
#include <functional>

// The element loops' worker threads: a process-wide pool whose workers sleep on a
// condition variable between jobs (spinning workers would starve the BLAS threads
// and other programs on a busy machine).
namespace demucs
{

// How many threads parallelFor() uses, the caller included; 0 = all cores. Call
// between separations, not during one.
void setThreadCount(int threads);
int threadCount();

// Runs body(begin, end) over consecutive slices of [0, count) on the pool and the
// calling thread, and returns when all are done. Called from inside a body, it runs
// the whole range on the calling thread. `grain`: the least worth a thread.
void parallelFor(int64_t count, const std::function<void(int64_t begin, int64_t end)>& body,
                 int64_t grain = 1);

} // namespace demucs
