#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class PlayerNode;

// Repeats one passage of one stem, or of the song, without a gap, for one loop run.
// Both players loop with it: a song loop is a passage whose ends are whole frames.
//
// Laps go onto the stem's player node at sample times of the node's own timeline,
// counted from the run's start. The first, partial lap plays from `cue` to the loop
// end; full lap k plays the loop from its start and begins at node time
// first + k × lap (first = end − cue, lap = end − start, in seconds), turned into
// frames by rounding each time on its own, so every stem lands on the same frames
// for as long as the loop runs and no rounding error adds up. Each lap fills its
// slot exactly (see enqueue), so no seam leaves a frame of silence.
//
// A few laps stay queued ahead (see lapsAhead); each consumed segment is replaced
// by one more lap at the end of the queue.
//
// The player lives as a shared_ptr; the completions it hands to the node hold it
// weakly, so dropping the last owner ends its work. Its lap counter and cancelled
// flag are guarded by one short-held mutex, never touched by the audio thread.
class StemLoopPlayer : public std::enable_shared_from_this<StemLoopPlayer>
{
public:
    // Where the laps go: the stem's player node in the app, a recorder in tests.
    class Target
    {
    public:
        virtual ~Target() = default;
        // Queues `count` frames of the stem file from file frame `firstFrame`, to
        // occupy node sample times `at` … `at + count`. `consumed` must be called once,
        // off the audio thread, after the node has read the segment's data; it may be
        // dropped uncalled when the node is stopped.
        // Called from the main thread (start) or the engine's completion thread;
        // never blocks for long.
        virtual void schedule(int64_t firstFrame, int64_t count, int64_t at,
                              std::function<void()> consumed) = 0;
        // Seconds of the output device's pulls (0 while unknown). Any thread.
        virtual double devicePeriodSeconds() const { return 0; }
        // Seconds of the stem that the disk reader reads at a time. Any thread.
        virtual double readerChunkSeconds() const { return 0; }
    };

    // What the look-ahead depends on besides the lap: the playback rate, how much
    // the device pulls at once and how much the reader reads at once.
    struct Pace {
        double rate = 1;
        double devicePeriodSeconds = 0;
        double readerChunkSeconds = 0;
    };

    // `loopStartSeconds` < `loopEndSeconds`; `cueSeconds` in [loopStart, loopEnd);
    // `fileFrames` the stem's length; `sampleRate` the stem's frames per second.
    static std::shared_ptr<StemLoopPlayer> make(std::shared_ptr<Target> target, int64_t fileFrames,
                                                double loopStartSeconds, double loopEndSeconds,
                                                double cueSeconds, double sampleRate);

    // Queues the first partial lap and the laps ahead, enough for `playbackRate`
    // (song seconds per second heard). Main thread; brief lock.
    void start(double playbackRate = 1);
    // The same, with a rate that may change while the loop plays: the laps ahead
    // follow it (and the device's period) as each lap is consumed. `playbackRate`
    // is asked on the engine's completion thread until cancel() returns.
    void start(std::function<double()> playbackRate);

    // Ends the run: once this returns, nothing more is scheduled by this player,
    // even from a completion already on its way. Main thread; waits at most for one
    // lap being scheduled on another thread.
    void cancel();

    // How many full laps stay queued: enough for the listening time a refill may
    // take (four device periods and one read of the reader, at least an eighth of a
    // second) at the pace's rate (at least that time of the song), at least 2 and at
    // most 512. Measured in listening time because a fast rate uses laps up faster
    // while completions and reads come back no sooner.
    static int lapsAhead(double lapSeconds, Pace pace);
    static int lapsAhead(double lapSeconds) { return lapsAhead(lapSeconds, Pace{1, 0, 0}); }

    // A target that queues the laps on `node` from the audio file at `path`.
    static std::shared_ptr<Target> nodeTarget(std::shared_ptr<PlayerNode> node, QString path);

    // Node sample time at which full lap `k` begins (any thread).
    int64_t lapStartFrame(int64_t k) const;

private:
    struct Key {
    };

public:
    StemLoopPlayer(Key, std::shared_ptr<Target> target, int64_t fileFrames, double loopStart, double loopEnd,
                   double cue, double rate);

private:
    // Caller holds `lock`.
    void enqueue(double sourceSeconds, int64_t at, int64_t until);
    void enqueueNextLap();
    void lapConsumed();
    // Caller holds `lock`: queues laps until as many are queued as the pace asks.
    void fillAhead();

    const std::shared_ptr<Target> target;
    const int64_t fileFrames;
    const double lower;
    const double upper;
    const double cue;
    const double rate;

    std::mutex lock;
    int64_t nextLap = 0;
    int queued = 0; // segments scheduled and not yet consumed
    bool cancelled = false;
    std::function<double()> playbackRate;
};
