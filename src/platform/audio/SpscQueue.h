#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

// A bounded single-producer, single-consumer queue of trivially copyable values.
// push() and pop() never block, never allocate and take no lock, so either end may
// be the audio thread. The storage is allocated once, by the constructor.
template <typename T> class SpscQueue
{
public:
    // Room for at least `capacity` values (rounded up to a power of two).
    explicit SpscQueue(size_t capacity)
    {
        size_t size = 2;
        while (size < capacity + 1)
            size <<= 1;
        cells.resize(size);
        mask = size - 1;
    }

    // Producer only. False when the queue is full (the value is not queued).
    bool push(const T& value)
    {
        const size_t tail = writeIndex.load(std::memory_order_relaxed);
        const size_t next = (tail + 1) & mask;
        if (next == readIndex.load(std::memory_order_acquire))
            return false;
        cells[tail] = value;
        writeIndex.store(next, std::memory_order_release);
        return true;
    }

    // Consumer only. False when the queue is empty.
    bool pop(T& value)
    {
        const size_t head = readIndex.load(std::memory_order_relaxed);
        if (head == writeIndex.load(std::memory_order_acquire))
            return false;
        value = cells[head];
        readIndex.store((head + 1) & mask, std::memory_order_release);
        return true;
    }

    // Consumer only. The value pop() would give next, without taking it.
    bool peek(T& value) const
    {
        const size_t head = readIndex.load(std::memory_order_relaxed);
        if (head == writeIndex.load(std::memory_order_acquire))
            return false;
        value = cells[head];
        return true;
    }

private:
    std::vector<T> cells;
    size_t mask = 0;
    std::atomic<size_t> writeIndex{0};
    std::atomic<size_t> readIndex{0};
};
