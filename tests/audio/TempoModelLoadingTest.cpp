// Loading a song: background analysis, stale results, restore rules, capture.
#include "audio/TempoModel.h"
#include "platform/AppError.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/ManualOutput.h"
#include "support/AudioFixtures.h"
#include "support/FakeFileChooser.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace
{

// Analysis answers per file, with an optional gate that holds a song's tempo pass
// until the test opens it.
struct FakeAnalysis {
    // One song's canned answers. The defaults give a plain 120 BPM, 60 second song with no tuning,
    // so a test sets just the fields it cares about. A failure is thrown by the tempo pass alone;
    // the key and the waveform still answer.
    struct Song {
        double bpm = 120;
        double duration = 60;
        std::optional<AppError> failure = std::nullopt;
        std::optional<double> tuningCents = std::nullopt;
    };
    // Fill in an entry before loading its URL: the key and waveform functions read the map without
    // taking the lock, and at() throws for a URL that has no entry.
    std::map<QString, Song> songs;
    std::mutex lock;
    std::condition_variable opened;
    std::map<QString, bool> gates; // true = held

    void hold(const QString& url)
    {
        std::lock_guard guard(lock);
        gates[url] = true;
    }
    void release(const QString& url)
    {
        {
            std::lock_guard guard(lock);
            gates[url] = false;
        }
        // The inner scope has already dropped the lock, so a woken tempo pass can take it at once.
        // All waiters are woken because passes for several songs can wait on the same condition,
        // and each then checks its own gate.
        opened.notify_all();
    }

    // The returned functions capture this and read the songs when they are called, not when they
    // are made. A test may therefore still change an entry after the model is built, but this
    // object has to outlive the model that holds the functions.
    TempoModel::Analysis functions()
    {
        TempoModel::Analysis a;
        a.estimateKey = [this](const QString& url) {
            std::optional<ReferenceTuning> tuning;
            // The key itself is the same for every song, so the tuning is the one thing that can
            // tell two songs' estimates apart.
            if (songs.at(url).tuningCents)
                tuning = ReferenceTuning(songs.at(url).tuningCents);
            return SongKeyEstimate(SongKey(9, true), false, false, tuning);
        };
        a.estimateBPM = [this](const QString& url) {
            std::unique_lock guard(lock);
            // Looking up a URL that was never held inserts false, so such a song passes straight
            // through. The wait gives up the lock while blocked, which is what lets release() get
            // in and open the gate.
            opened.wait(guard, [&] { return !gates[url]; });
            const Song& song = songs.at(url);
            // Checked after the gate, so a song that is both held and failing fails only once it
            // is released.
            if (song.failure)
                throw *song.failure;
            return song.bpm;
        };
        a.makeWaveform = [this](const QString& url, int columns) {
            TempoAnalysis::Waveform w;
            w.peaks.assign(size_t(columns / 1024), 0.5f); // kept small; the overview is derived
            w.durationSeconds = songs.at(url).duration;
            return w;
        };
        return a;
    }
};

// A model wired to the fakes. The analysis is declared before the model and is therefore destroyed
// after it, as the model's functions point into it.
struct Loaded {
    FakeAnalysis analysis;
    // Shared with the model, so a test can set the next answer and read the recorded requests
    // after the model has been built.
    std::shared_ptr<FakeFileChooser> chooser = std::make_shared<FakeFileChooser>();
    std::unique_ptr<TempoModel> model;

    Loaded()
    {
        analysis.songs["/songs/a.wav"] = {};
        analysis.songs["/songs/b.wav"] = {};
        model = std::make_unique<TempoModel>(TempoModel::Services{analysis.functions(), chooser, {}, {}});
    }

    // Loads and runs the event loop until the model is no longer busy, for at most 5 seconds. A
    // failed ASSERT here leaves only this helper; the calling test carries on with its own checks.
    void loadAndWait(const QString& url, std::optional<PracticeState> restore = std::nullopt)
    {
        model->load(url, restore);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, 5000));
    }
};

// Designated initialisers for a saved state, so a table reads by field name.
struct Saved {
    // The defaults match what the default fake song gives, 120 BPM played at 120 with nothing
    // shifted, so a table row names only what differs.
    double sourceBPM = 120, targetBPM = 120, semitones = 0, fineCents = 0;
    bool loopEnabled = false;
    std::optional<double> loopStart = std::nullopt, loopEnd = std::nullopt;
    double position = 0;
    // Implicit on purpose of use: a Saved can be handed directly to loadAndWait(), which takes an
    // optional PracticeState.
    operator PracticeState() const
    {
        return PracticeState(sourceBPM, targetBPM, semitones, fineCents, loopEnabled, loopStart, loopEnd,
                             position);
    }
};

const QString estimateTail = QStringLiteral(" BPM. Verify by listening; half/double time can be ambiguous.");

} // namespace

// Estimates from 160 BPM up are halved for practice: 160 becomes 80, while 159.9 stays. The last
// case gives 80.25, which binary floating point holds exactly, so one decimal is a true tie and
// goes to the even digit, 80.2.
TEST(TempoModelLoading, PublishesAnalysisAndHalvesFastTempos)
{
    struct Case {
        double estimate;
        double source;
        const char* shown;
    };
    for (const Case c : {Case{170, 85, "85.0"}, Case{160, 80, "80.0"}, Case{159.9, 159.9, "159.9"},
                         // a tempo exactly halfway shows as printf prints it
                         Case{160.5, 80.25, "80.2"}}) {
        SCOPED_TRACE(c.estimate);
        Loaded s;
        s.analysis.songs["/songs/a.wav"].bpm = c.estimate;
        s.loadAndWait("/songs/a.wav");
        const TempoModel& m = *s.model;
        // The raw estimate survives the halving: for 170 the detected tempo reads 170 while source
        // and target both read 85.
        EXPECT_EQ(m.detectedBPM(), c.estimate);
        EXPECT_EQ(m.sourceBPM(), c.source);
        EXPECT_EQ(m.targetBPM(), c.source);
        EXPECT_EQ(m.status(), QStringLiteral("Estimated tempo: ") + c.shown + estimateTail);
        EXPECT_EQ(m.fileName(), "a.wav");
        EXPECT_EQ(m.duration(), 60);
        EXPECT_EQ(m.loopStart(), 0);
        EXPECT_EQ(m.loopEnd(), 60);
        EXPECT_EQ(m.waveform().size(), TempoModel::waveformColumns / 1024);
        // The overview has one value for every 32 peaks. Both sizes start from the shortened
        // waveform the fake returns, hence the same division by 1024.
        EXPECT_EQ(m.waveformOverview().size(), TempoModel::waveformColumns / 1024 / 32);
        ASSERT_TRUE(m.keyEstimate().has_value());
        EXPECT_EQ(m.keyEstimate()->key(), SongKey(9, true));
    }
}

TEST(TempoModelLoading, ShowsAnalyzingWhileBusy)
{
    Loaded s;
    // The gate must be closed before load(), or the tempo pass could finish before the busy state
    // is looked at.
    s.analysis.hold("/songs/a.wav");
    s.model->load("/songs/a.wav");
    EXPECT_TRUE(s.model->busy());
    EXPECT_EQ(s.model->status(), QStringLiteral("Analyzing tempo…"));
    EXPECT_EQ(s.model->duration(), 0);
    // The key comes first: it shows while the slower tempo pass still runs.
    EXPECT_TRUE(QTest::qWaitFor([&] { return s.model->keyEstimate().has_value(); }, 5000));
    EXPECT_TRUE(s.model->busy());
    // Without this the tempo pass would stay blocked at its gate and the wait below would time
    // out.
    s.analysis.release("/songs/a.wav");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.model->busy(); }, 5000));
}

TEST(TempoModelLoading, ResultsOfAReplacedSongAreDropped)
{
    Loaded s;
    // A's key carries a tuning and B's does not, so a stray key of A would show.
    s.analysis.songs["/songs/a.wav"] = {.bpm = 100, .duration = 30, .tuningCents = 12};
    s.analysis.songs["/songs/b.wav"] = {.bpm = 90, .duration = 45};
    s.analysis.hold("/songs/a.wav");
    // B is held as well, so the model stays busy with B while the checks look for traces of A.
    s.analysis.hold("/songs/b.wav");
    // Latched from the change signal, because a key of A that showed briefly and was then replaced
    // by B's would be missed by looking only at the end.
    bool showedKeyOfA = false;
    QObject::connect(s.model.get(), &TempoModel::keyEstimateChanged, [&] {
        if (s.model->keyEstimate() && s.model->keyEstimate()->tuning)
            showedKeyOfA = true;
    });
    s.model->load("/songs/a.wav");
    s.model->load("/songs/b.wav");

    // A finishes first, after B's load started: nothing of it may show.
    s.analysis.release("/songs/a.wav");
    // There is no event to wait for when nothing should happen, so a fixed time lets A's results
    // arrive and be dropped.
    QTest::qWait(100);
    // A's end must not clear the busy state that now belongs to B.
    EXPECT_TRUE(s.model->busy());
    EXPECT_EQ(s.model->duration(), 0);
    EXPECT_EQ(s.model->detectedBPM(), 0);
    EXPECT_TRUE(s.model->keyEstimate().has_value()); // B's, published before its tempo pass

    s.analysis.release("/songs/b.wav");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.model->busy(); }, 5000));
    EXPECT_EQ(s.model->fileName(), "b.wav");
    EXPECT_EQ(s.model->duration(), 45);
    EXPECT_EQ(s.model->sourceBPM(), 90);
    // One more chance for a late result of A, which would turn the duration from 45 into 30.
    QTest::qWait(50);
    EXPECT_EQ(s.model->duration(), 45);
    EXPECT_FALSE(showedKeyOfA);
}

TEST(TempoModelLoading, FailureKeepsTheFileAndShowsTheReason)
{
    Loaded s;
    s.analysis.songs["/songs/a.wav"].failure = AppError::gorvane(1, "Audio is too short.");
    s.loadAndWait("/songs/a.wav");
    EXPECT_EQ(s.model->status(), QStringLiteral("Could not analyze: Audio is too short."));
    EXPECT_EQ(s.model->fileName(), "a.wav");
    EXPECT_EQ(s.model->sourceURL(), "/songs/a.wav");
    EXPECT_EQ(s.model->duration(), 0);
    // The fake has a waveform and a 60 second duration for this song, yet a failed tempo pass
    // leaves both unpublished.
    EXPECT_TRUE(s.model->waveform().isEmpty());
    EXPECT_TRUE(s.model->keyEstimate().has_value()); // the key never fails a load
}

TEST(TempoModelLoading, RealFileThatIsNotAudioFailsCleanly)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("notes.wav");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is not audio at all");
    // Closing flushes QFile's buffer, so the text is on disk before the model reads the path.
    file.close();
    // No services are passed in, so this load does not go through the fake analysis.
    TempoModel model;
    model.load(path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.busy(); }, 10000));
    EXPECT_TRUE(model.status().startsWith("Could not analyze: ")) << model.status().toStdString();
    EXPECT_EQ(model.duration(), 0);
}

// A WAV header may claim any sample rate: rates no audio file uses are refused as
// the format error they are, before anything is analysed, played or rendered.
TEST(TempoModelLoading, AHeaderThatLiesAboutItsSampleRateIsRefused)
{
    QTemporaryDir dir;
    struct Case {
        quint32 rate;
        bool refused;
    };
    // Both ends of the accepted range, 8000 and 384000 Hz, stand next to the first rate outside
    // them. The largest is the top of a signed 32-bit integer.
    const Case cases[] = {{2147483647, true}, {384001, true}, {7999, true}, {8000, false}, {384000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const QString path = fixtures::write(dir.filePath("song.wav"), fixtures::sine(220, 12, 44100, 1));
        // Only the header changes; the samples stay those of 12 seconds at 44100 Hz, 529200
        // frames. At a claimed 8000 Hz they last about 66 seconds, at 384000 Hz about 1.4.
        fixtures::setWavSampleRate(path, c.rate);
        TempoModel model;
        model.load(path);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model.busy(); }, 30000));
        // An accepted rate only has to end in some other status than this refusal, so the two
        // sides are compared as booleans.
        EXPECT_EQ(model.status() == QString::fromUtf8("Could not analyze: The file “song.wav” isn’t in a "
                                                      "readable audio format."),
                  c.refused)
            << model.status().toStdString();
    }
}

TEST(TempoModelLoading, AFileTheEngineCannotTakeFailsItsPlaybackNotTheProgram)
{
    // More channels than one engine connection carries: the analysis reads it, the
    // playback graph refuses it, and the refusal is the status, never an exception.
    QTemporaryDir dir;
    const QString path = fixtures::write(dir.filePath("wide.wav"), fixtures::silence(22050, 44100, 65));
    TempoModel::Services services;
    services.fileChooser = std::make_shared<FakeFileChooser>();
    // A real engine on a manual output, so the refusal comes from building the playback graph and
    // the test needs no sound device.
    services.makeEngine = [] {
        return std::make_unique<AudioEngine>(std::make_unique<ManualOutput>(AudioFormat{44100, 2}));
    };
    TempoModel model(services);
    EXPECT_NO_THROW(model.load(path));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.busy(); }, 10000));
    EXPECT_NO_THROW(model.play());
    EXPECT_FALSE(model.playing());
    EXPECT_EQ(model.status(),
              "Playback failed: The file couldn’t be opened because it isn’t in the correct format.");
}

// Out-of-range values are held to their limits: 7.6 semitones round to 8 and stop at 6, and 150
// fine cents stop at 100. A loop is taken whole or not at all: an end of 60.005 is cut to 60, but
// 60.02 also discards the start of 10. A source tempo of 0 rejects the entire state, so its
// target, semitones and position go unused too.
TEST(TempoModelLoading, RestoreRules)
{
    struct Case {
        const char* name;
        Saved restore;
        // The loop switch before the load. It shows that a rejected loop leaves the switch as it
        // was, whatever the saved state asked for.
        bool loopWasOn;
        // expected
        double source, target, semitones, fineCents, loopStart, loopEnd, playhead;
        bool loopEnabled;
        QString status;
    };
    // Song: estimated 120 BPM, 60 s long.
    // clang-format off
    const Case cases[] = {
        {"semitones rounded and held", {.sourceBPM = 100, .targetBPM = 90, .semitones = 7.6}, false,
         100, 90, 6, 0, 0, 60, 0, false, "Reopened with your settings: 90 BPM, +6 semitones."},
        {"halves round away from zero", {.targetBPM = 110, .semitones = -2.5, .fineCents = 150}, false,
         120, 110, -3, 100, 0, 60, 0, false, "Reopened with your settings: 110 BPM, -3 semitones."},
        {"loop end just past the song is cut",
         {.loopEnabled = true, .loopStart = 10, .loopEnd = 60.005, .position = 12}, false,
         120, 120, 0, 0, 10, 60, 12, true, "Reopened with your settings: 120 BPM."},
        {"loop end too far keeps markers and switch", {.loopStart = 10, .loopEnd = 60.02}, true,
         120, 120, 0, 0, 0, 60, 0, true, "Reopened with your settings: 120 BPM."},
        {"inverted loop is ignored", {.loopEnabled = true, .loopStart = 20, .loopEnd = 10}, false,
         120, 120, 0, 0, 0, 60, 0, false, "Reopened with your settings: 120 BPM."},
        {"negative position parks at 0", {.position = -3}, false,
         120, 120, 0, 0, 0, 60, 0, false, "Reopened with your settings: 120 BPM."},
        {"position past the end parks at the end", {.position = 75}, false,
         120, 120, 0, 0, 0, 60, 60, false, "Reopened with your settings: 120 BPM."},
        {"a tempo exactly halfway shows as printf prints it", {.targetBPM = 90.5}, false,
         120, 90.5, 0, 0, 0, 60, 0, false, "Reopened with your settings: 90 BPM."},
        {"invalid state is ignored", {.sourceBPM = 0, .targetBPM = 80, .semitones = 2, .position = 5}, false,
         120, 120, 0, 0, 0, 60, 0, false, "Estimated tempo: 120.0" + estimateTail},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded s;
        s.model->setLoopEnabled(c.loopWasOn);
        s.loadAndWait("/songs/a.wav", c.restore);
        const TempoModel& m = *s.model;
        EXPECT_EQ(m.sourceBPM(), c.source);
        EXPECT_EQ(m.targetBPM(), c.target);
        EXPECT_EQ(m.semitones(), c.semitones);
        EXPECT_EQ(m.fineCents(), c.fineCents);
        EXPECT_EQ(m.loopStart(), c.loopStart);
        EXPECT_EQ(m.loopEnd(), c.loopEnd);
        EXPECT_EQ(m.loopEnabled(), c.loopEnabled);
        EXPECT_EQ(m.playhead(), c.playhead);
        // The status also tells which path was taken: a used state reports the reopened settings,
        // an ignored one the plain estimate.
        EXPECT_EQ(m.status(), c.status);
    }
}

TEST(TempoModelLoading, RestoredLoopIsTheUsersAndIsCapturedAgain)
{
    Loaded s;
    // Each value is within its limits and the semitones are whole, so nothing is rounded or cut
    // and the captured state can be compared for equality.
    const PracticeState saved = Saved{.sourceBPM = 100,
                                      .targetBPM = 80,
                                      .semitones = -2,
                                      .fineCents = 15,
                                      .loopEnabled = false,
                                      .loopStart = 5,
                                      .loopEnd = 25,
                                      .position = 7};
    s.loadAndWait("/songs/a.wav", saved);
    // Restored markers count as the user's, which is why they are captured again although the loop
    // is switched off.
    EXPECT_TRUE(s.model->locatorsSetByUser());
    EXPECT_EQ(s.model->captureState(), saved);
}

TEST(TempoModelLoading, ANewSongKeepsPracticeSettingsButNotTheReferenceCorrection)
{
    Loaded s;
    s.analysis.songs["/songs/a.wav"].tuningCents = 12;
    s.loadAndWait("/songs/a.wav");
    s.model->setSemitones(2);
    s.model->toggleLoop();
    s.model->tuneTo440();
    // The song is 12 cents sharp of the reference, so the correction is the opposite, -12. It
    // belongs to that recording and has to be gone once another song is loaded.
    ASSERT_EQ(s.model->fineCents(), -12);
    s.loadAndWait("/songs/b.wav");
    EXPECT_EQ(s.model->fineCents(), 0);
    EXPECT_EQ(s.model->semitones(), 2);
    EXPECT_TRUE(s.model->loopEnabled());
    EXPECT_EQ(s.model->loopStart(), 0);
    EXPECT_EQ(s.model->loopEnd(), 60);

    // A hand-set fine tuning is the user's and stays.
    s.model->setFineCents(7);
    // This song carries the 12 cent tuning again, but loading it leaves the hand-set 7 alone.
    s.loadAndWait("/songs/a.wav");
    EXPECT_EQ(s.model->fineCents(), 7);
}

TEST(TempoModelLoading, CaptureSavesOnlyTheUsersMarkers)
{
    Loaded s;
    s.loadAndWait("/songs/a.wav");
    // The markers land around 30 s, spanning half of the 15 seconds that a zoom of 4 leaves of a
    // 60 second song: 7.5 seconds, from 26.25 to 33.75. Placed this way they are not the user's,
    // so capture leaves them out.
    s.model->placeZoomLocators(30, 4);
    PracticeState state = s.model->captureState();
    EXPECT_FALSE(state.loopStart.has_value());
    EXPECT_FALSE(state.loopEnd.has_value());

    // Switching the loop on makes the same markers the user's, and capture now saves them
    // unchanged.
    s.model->setLoopEnabled(true);
    state = s.model->captureState();
    EXPECT_EQ(state.loopStart, 26.25);
    EXPECT_EQ(state.loopEnd, 33.75);
}

TEST(TempoModelLoading, OpenLoadsTheChosenFileAndCancelChangesNothing)
{
    Loaded s;
    // Connected before open(), so that even one status change caused by the cancelled dialog would
    // be counted.
    QSignalSpy statusSpy(s.model.get(), &TempoModel::statusChanged);
    s.model->open(); // the fake answers "cancelled"
    EXPECT_EQ(statusSpy.count(), 0);
    EXPECT_EQ(s.model->fileName(), "No song loaded");
    // An ASSERT, since the next line indexes the first request.
    ASSERT_EQ(s.chooser->openRequests.size(), 1);
    EXPECT_TRUE(s.chooser->openRequests[0].allowsOtherFileTypes);

    s.chooser->answerOpen("/songs/b.wav");
    s.model->open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.model->busy(); }, 5000));
    // The wait above would also pass if no load had begun, so the file name is what proves that
    // the chosen file was loaded.
    EXPECT_EQ(s.model->fileName(), "b.wav");
    EXPECT_EQ(s.model->duration(), 60);
}
