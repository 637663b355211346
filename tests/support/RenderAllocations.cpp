// The allocator interposer behind RenderAllocations. Being in the same object as
// the counting functions, it is linked into exactly the programs that count.
#include "support/RenderAllocations.h"

#include "platform/audio/AudioBuffer.h"
#include "platform/audio/HostClock.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace
{
// Per thread, so what other threads allocate during a render is left out unless they turn counting
// on themselves.
__thread bool counting = false; // initial-exec TLS: usable inside malloc itself
// One total shared by the counting threads, hence atomic; relaxed order is enough because nothing
// else is published through it.
std::atomic<int> allocations{0};

void note()
{
    if (counting)
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
void* malloc(size_t size)
{
    note();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    note();
    return __libc_calloc(count, size);
}
void* realloc(void* old, size_t size)
{
    note();
    return __libc_realloc(old, size);
}
void* memalign(size_t alignment, size_t size)
{
    note();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size)
{
    // Failure is reported by the return value and leaves *out untouched, as POSIX asks; the
    // attempt is counted either way.
    note();
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
void free(void* p)
{
    // Counted even for a null pointer, since the call itself is what matters on a real-time
    // thread.
    note();
    __libc_free(p);
}
}

namespace RenderAllocations
{

void count(bool on)
{
    counting = on;
}

int counted()
{
    return allocations.load();
}

void reset()
{
    allocations.store(0);
}

int whileRendering(PulledOutput& output, const std::vector<int>& sizes, int blocks,
                   const std::function<void(int)>& between)
{
    // `sizes` must not be empty: there would be no largest element, and the modulo below would
    // divide by zero. The buffer is made once, at the largest size and before counting starts.
    const int largest = *std::max_element(sizes.begin(), sizes.end());
    AudioBuffer buffer(output.format(), largest);
    reset();
    for (int block = 0; block < blocks; ++block) {
        // Sizes {64, 128} over three blocks give 64, 128, 64.
        const int frames = sizes[size_t(block) % sizes.size()];
        count(true);
        output.target->renderOutput(buffer.channelPointers(), frames, HostClock::now());
        // Off again before `between`, so what the test does there on this thread is not counted.
        count(false);
        between(block);
    }
    return counted();
}

} // namespace RenderAllocations
