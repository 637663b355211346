#pragma once

#include "support/PulledOutput.h"

#include <functional>
#include <vector>

// Counts the calls into the C allocator (malloc, calloc, realloc, the aligned
// forms and free; operator new and delete end there too) that one thread makes
// while counting is on. A test program that uses this interposes the allocator
// for the whole program, forwarding every call to glibc, so it costs nothing when
// not counting.
namespace RenderAllocations
{

// Counting on or off for the calling thread.
void count(bool on);
// Calls counted since the last reset, by every thread that counted.
int counted();
void reset();

// Renders `blocks` output blocks of `sizes` (cycled) frames on the calling thread as
// a device would, counting only inside the render calls, and returns the count;
// `between` runs after each block with its index.
int whileRendering(PulledOutput& output, const std::vector<int>& sizes, int blocks,
                   const std::function<void(int)>& between);

} // namespace RenderAllocations
