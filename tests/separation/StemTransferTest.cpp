/*
 * Pins down the text and bar position shown while stems download. Most tests start from the same
 * half-finished transfer, change one thing and call step() with an explicit time, which makes the
 * speeds exact. Each successful step also stores a sample, so later readouts depend on earlier
 * ones. The last test goes through StemSeparationModel, which uses its own clock, and checks that
 * the readout reaches the model's message and progress.
 */
#include "separation/StemTransfer.h"
#include "audio/StemMixerHarness.h"
#include "separation/StemSeparationModel.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace
{

// The order matters for the messages: a stem's phase is looked up by these names, and one stem
// speaks for the rest.
const QStringList four = {"vocals", "bass", "drums", "other"};

// A transfer under way: 2 of 4 MB on disk, 1 MB written since the first sample 2 s ago.
StemTransfer running()
{
    StemTransfer transfer;
    transfer.transferID = QUuid::createUuid();
    transfer.transferBytes = {{"vocals", 1'500'000}, {"bass", 500'000}};
    // Half of the total is on disk, so the bar stands at 85 + 15 × 0.5 = 92.5: the transfer fills
    // only the last 15 points.
    transfer.transferTotal = 4'000'000;
    transfer.bytesWrittenThisRun = 1'200'000;
    // At 12 s this sample gives (1,200,000 − 200,000) bytes × 8 / 2 s = 4.0 Mbps. The bytes
    // written in this run are counted apart from the bytes on disk, so the two need not agree.
    transfer.speedSamples = {{10.0, 200'000}};
    return transfer;
}

TEST(StemTransferReadout, ShowsBytesOnDiskWithTheSpeedOrTheWaitingStemsPhase)
{
    struct Case {
        const char* name;
        // Edits a fresh transfer before the step; left empty, the transfer is used as it is.
        std::function<void(StemTransfer&)> change;
        QMap<QString, QString> files, errors, phases;
        double now;
        // An empty value means that the readout exists but leaves this part out, which differs
        // from step() returning nothing.
        std::optional<QString> message;
        std::optional<double> progress;
    };
    // A stem with a file or an error no longer waits. With vocals saved and bass failed, drums and
    // other both have a phase, so the phase of drums replaces the speed. Without the bass error,
    // bass waits with no phase and the speed stays. The 80.0 Mbps case is 1 MB × 8 over the least
    // span of 0.1 s.
    const Case cases[] = {
        {"speed", {}, {}, {}, {}, 12.0, "2.0 MB of 4.0 MB on disk · 4.0 Mbps", 85 + 15 * 0.5},
        {"no total",
         [](StemTransfer& t) { t.transferTotal.reset(); },
         {},
         {},
         {},
         12.0,
         "2.0 MB on disk · 4.0 Mbps",
         {}},
        {"a zero total moves no bar",
         [](StemTransfer& t) { t.transferTotal = 0; },
         {},
         {},
         {},
         12.0,
         "2.0 MB of 0 bytes on disk · 4.0 Mbps",
         {}},
        {"the first sample just now: at least a tenth of a second",
         {},
         {},
         {},
         {},
         10.0,
         "2.0 MB of 4.0 MB on disk · 80.0 Mbps",
         92.5},
        {"fewer bytes than the first sample: no speed",
         [](StemTransfer& t) { t.bytesWrittenThisRun = 0; },
         {},
         {},
         {},
         12.0,
         "2.0 MB of 4.0 MB on disk · 0.0 Mbps",
         92.5},
        {"more on disk than expected fills the bar",
         [](StemTransfer& t) { t.transferBytes["drums"] = 9'000'000; },
         {},
         {},
         {},
         12.0,
         "11.0 MB of 4.0 MB on disk · 4.0 Mbps",
         100},
        {"every waiting stem in a phase",
         {},
         {{"vocals", "/v.mp3"}},
         {{"bass", "Bass failed."}},
         {{"drums", "Verifying audio…"}, {"other", "Converting…"}},
         12.0,
         "2.0 MB of 4.0 MB on disk · Drums: Verifying audio…",
         92.5},
        {"one waiting stem without a phase",
         {},
         {{"vocals", "/v.mp3"}},
         {},
         {{"drums", "Verifying audio…"}, {"other", "Converting…"}},
         12.0,
         "2.0 MB of 4.0 MB on disk · 4.0 Mbps",
         92.5},
        {"nothing on disk: only the bar",
         [](StemTransfer& t) { t.transferBytes.clear(); },
         {},
         {},
         {},
         12.0,
         {},
         85},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StemTransfer transfer = running();
        if (c.change)
            c.change(transfer);
        const auto readout = transfer.step(c.now, {four, c.files, c.errors, c.phases});
        ASSERT_TRUE(readout.has_value());
        EXPECT_EQ(readout->message, c.message);
        EXPECT_EQ(readout->progress, c.progress);
        // The sample is stored in each case, even when the speed is not shown or there is no
        // message.
        EXPECT_EQ(transfer.speedSamples.last(), (StemTransfer::Sample{c.now, transfer.bytesWrittenThisRun}));
    }
}

TEST(StemTransferReadout, KeepsTheLastFiveSamplesAndMeasuresFromTheOldest)
{
    StemTransfer transfer = running();
    const QMap<QString, QString> none;
    for (int second = 11; second <= 20; ++second) {
        transfer.bytesWrittenThisRun += 1'000'000;
        ASSERT_TRUE(transfer.step(second, {four, none, none, none}));
        ASSERT_LE(transfer.speedSamples.size(), StemTransfer::keptSamples);
    }
    // The samples run from 10 s to 20 s, one a second; keeping five leaves 16 to 20.
    EXPECT_EQ(transfer.speedSamples.first().seconds, 16);
    // 5 MB written since the oldest kept sample, 4 s ago: 10 Mbit/s.
    transfer.bytesWrittenThisRun += 1'000'000;
    // The sample from 16 s must still count here, though storing this step's sample pushes it out.
    // Dropping it first would measure 4 MB over 3 s, about 10.7 Mbps.
    EXPECT_EQ(transfer.step(20, {four, none, none, none})->message, "2.0 MB of 4.0 MB on disk · 10.0 Mbps");
}

TEST(StemTransferReadout, QuietWithoutATransferOrAFirstSample)
{
    const QMap<QString, QString> none;
    StemTransfer idle = running();
    idle.transferID.reset();
    EXPECT_FALSE(idle.step(12, {four, none, none, none}));
    // A step without a transfer must not add a sample either.
    EXPECT_EQ(idle.speedSamples.size(), 1);

    StemTransfer unsampled = running();
    unsampled.speedSamples.clear();
    EXPECT_FALSE(unsampled.step(12, {four, none, none, none}));
    // The step does not create the missing first sample; whoever starts the transfer has to.
    EXPECT_TRUE(unsampled.speedSamples.isEmpty());
}

TEST(StemTransferReadout, TheModelPublishesTheReadoutOnlyWhileATransferRuns)
{
    StemSeparationModel model(manualEngineFactory());
    QSignalSpy messages(&model, &StemSeparationModel::messageChanged);
    QSignalSpy progress(&model, &StemSeparationModel::progressChanged);
    model.showTransferSpeed(true);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_TRUE(progress.isEmpty());

    StemTransfer& transfer = model.transferForTesting();
    // The reference points into the model, so this assignment puts the model itself in the middle
    // of a transfer.
    transfer = running();
    transfer.bytesWrittenThisRun = transfer.speedSamples.first().bytes; // no speed, whatever the clock says
    model.showTransferSpeed(true);
    EXPECT_EQ(model.message(), "2.0 MB of 4.0 MB on disk · 0.0 Mbps");
    EXPECT_EQ(model.progress(), 92.5);
    // The first call had no transfer and stored nothing, so the second sample comes from the one
    // call since.
    EXPECT_EQ(transfer.speedSamples.size(), 2);
    EXPECT_EQ(model.downloadStatus("vocals"), "Preparing stem");

    model.finishTransferUI();
    // Forgets the messages so far, including any sent while finishing, so that only the next call
    // is judged.
    messages.clear();
    model.showTransferSpeed(true);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(model.downloadStatus("vocals"), "Pending");
}

} // namespace
