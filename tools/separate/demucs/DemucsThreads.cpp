/*
 * Splits index ranges over a process-wide pool of sleeping workers. run() posts a job by raising a
 * generation number, does slice 0 itself and waits until the workers have counted the other slices
 * down. resize() uses the same signal to end the workers before it starts new ones. callMutex_
 * admits one shared job or resize at a time, and mutex_ guards the handover between caller and
 * workers.
 */
#include "DemucsThreads.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace demucs
{

namespace
{

// Set while this thread runs a slice, so that a nested run() takes its whole range inline; waiting
// for callMutex_ there would block on the job it is part of.
thread_local bool insideBody = false;

class Pool
{
public:
    Pool() { resize(int(std::max(1u, std::thread::hardware_concurrency()))); }
    ~Pool() { resize(1); }

    void resize(int threads)
    {
        std::lock_guard<std::mutex> callers(callMutex_);
        if (threads == size_ && int(workers_.size()) == size_ - 1)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            ++generation_;
        }
        wake_.notify_all();
        for (std::thread& t : workers_)
            t.join();
        workers_.clear();
        quit_ = false;
        size_ = std::max(1, threads);
        slices_ = 0;
        // Starting from the present generation keeps a new worker from taking the bump that ended
        // the old ones for a job.
        for (int i = 1; i < size_; ++i)
            workers_.emplace_back([this, i, seen = generation_] { work(i, seen); });
    }

    int size() const { return size_; }

    void run(int64_t count, const std::function<void(int64_t, int64_t)>& body, int64_t grain)
    {
        // With 8 threads, a count of 100 and a grain of 30 this gives 3 slices: [0, 33), [33, 66)
        // and [66, 100).
        const int64_t slices =
            std::min<int64_t>(size_, std::max<int64_t>(1, count / std::max<int64_t>(1, grain)));
        if (insideBody || slices <= 1) {
            body(0, count);
            return;
        }
        std::lock_guard<std::mutex> callers(callMutex_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            body_ = &body;
            count_ = count;
            slices_ = int(slices);
            pending_ = int(slices) - 1;
            error_ = nullptr;
            ++generation_;
        }
        wake_.notify_all();
        runSlice(0);
        std::unique_lock<std::mutex> lock(mutex_);
        // The workers still use the caller's body, so the wait comes before an error is passed on.
        // A slice that threw counts as finished too.
        done_.wait(lock, [this] { return pending_ == 0; });
        body_ = nullptr;
        slices_ = 0;
        if (error_)
            std::rethrow_exception(error_);
    }

private:
    void runSlice(int slice)
    {
        const int64_t begin = count_ * slice / slices_, end = count_ * (slice + 1) / slices_;
        insideBody = true;
        try {
            (*body_)(begin, end);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_)
                error_ = std::current_exception();
        }
        insideBody = false;
    }

    // `seen`: the last job the worker is not to take part in.
    void work(int index, uint64_t seen)
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                if (quit_)
                    return;
                // A worker that wakes late, after the job has ended, finds slices_ at 0 and goes
                // back to waiting.
                if (index >= slices_)
                    continue;
            }
            runSlice(index);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--pending_ == 0)
                done_.notify_one();
        }
    }

    std::mutex callMutex_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    int size_ = 1;
    bool quit_ = false;
    uint64_t generation_ = 0;
    const std::function<void(int64_t, int64_t)>* body_ = nullptr;
    int64_t count_ = 0;
    int slices_ = 0;
    int pending_ = 0;
    std::exception_ptr error_;
};

Pool& pool()
{
    static Pool instance;
    return instance;
}

} // namespace

void setThreadCount(int threads)
{
    pool().resize(threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency())));
}

int threadCount()
{
    return pool().size();
}

void parallelFor(int64_t count, const std::function<void(int64_t, int64_t)>& body, int64_t grain)
{
    if (count <= 0)
        return;
    pool().run(count, body, grain);
}

} // namespace demucs
