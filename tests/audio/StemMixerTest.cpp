/*
 * Checks the stem mixer through its public calls: the level each stem plays at, what a refused
 * file does, how loops and the cue move, and what a saved state brings back. Where a test needs
 * audio, it writes short files into a temporary folder and loads them under stem names, because
 * loop and cue limits come from the length of what is loaded. Results are read back through
 * getters, signals or capture(). Each test builds its own mixers, so no mix state passes from one
 * test to the next.
 */
#include "audio/StemMixer.h"
#include "StemMixerHarness.h"
#include "audio/MixState.h"
#include "platform/AppError.h"
#include "platform/audio/AudioEngine.h"
#include "support/AudioFixtures.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

// Compares unequal to everything, itself included, so a clamp or range check made of plain
// comparisons can let it through. The tests feed it in wherever a number is accepted.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(StemMixerLevels, MuteSoloAndVolumeDecideWhatEachStemPlaysAt)
{
    StemMixer mixer(manualEngineFactory());
    mixer.setVolume(0.5f, "bass");
    mixer.setVolume(1.7f, "drums"); // held at 1, which is the default: nothing stored
    // Not a number is ignored instead of being clamped: bass stays at 0.5, which the rows below
    // and the captured volumes depend on.
    mixer.setVolume(float(nan), "bass");

    struct Case {
        QStringList muted, soloed;
        float vocals, bass, drums;
    };
    // Any solo silences the stems that are not soloed, and a soloed stem still plays at its own
    // volume: with only bass soloed, the levels are 0, 0.5 and 0.
    const Case cases[] = {
        {{}, {}, 1.0f, 0.5f, 1.0f},
        {{"drums"}, {}, 1.0f, 0.5f, 0.0f},
        {{}, {"bass"}, 0.0f, 0.5f, 0.0f},
        {{}, {"bass", "vocals"}, 1.0f, 0.5f, 0.0f},
        {{"vocals"}, {"vocals"}, 0.0f, 0.0f, 0.0f}, // muted wins over soloed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.muted.join(',') + " / " + c.soloed.join(',')).toStdString());
        // The mixer is shared by all rows, so both flags are set for every stem, to false as well
        // as true. A flag left over from the row before would change the expected levels.
        for (const char* name : {"vocals", "bass", "drums"}) {
            mixer.setMuted(name, c.muted.contains(name));
            mixer.setSoloed(name, c.soloed.contains(name));
        }
        EXPECT_EQ(mixer.outputVolume("vocals"), c.vocals);
        EXPECT_EQ(mixer.outputVolume("bass"), c.bass);
        EXPECT_EQ(mixer.outputVolume("drums"), c.drums);
    }
    // Only volumes that differ from the default of 1 are kept. Drums were clamped from 1.7 to 1
    // and so have no entry, and muting or soloing leaves no trace here.
    EXPECT_EQ(mixer.capture().volumes, (QMap<QString, float>{{"bass", 0.5f}}));
    // Bass already has a stored 0.5, so this shows the clamped value replacing an entry, where the
    // drums call above had none to replace.
    mixer.setVolume(1.7f, "bass");
    EXPECT_EQ(mixer.volume("bass"), 1.0f);
}

TEST(StemMixerLoad, RefusedFilesAreReportedPerStemAndChangeNothingElse)
{
    QTemporaryDir dir;
    StemMixer mixer(manualEngineFactory());
    const QString good = fixtures::write(dir.filePath("Vocals.wav"), fixtures::sine(440, 2.0));
    // A wave file with no frames: it exists and can be written, yet it has nothing to play and
    // must be refused like the others.
    const QString empty = fixtures::write(dir.filePath("Empty.wav"), fixtures::silence(0));
    QFile junk(dir.filePath("Junk.wav"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not audio at all, just text pretending to be a wave file");
    junk.close();

    mixer.load(good, "vocals");
    ASSERT_TRUE(mixer.trackErrors().isEmpty());
    EXPECT_DOUBLE_EQ(mixer.duration(), 2.0);

    struct Case {
        QString path, name, prefix;
    };
    // The message capitalises each word of the stem name and lowers the rest ("lead GUITAR"
    // becomes "Lead Guitar"), while the error map is keyed by the name exactly as passed. The
    // first row replaces the stem loaded above, so it also shows that a failed replacement keeps
    // the old audio.
    const Case cases[] = {
        {dir.filePath("Missing.wav"), "vocals", "Cannot play Vocals: "},
        {empty, "bass", "Cannot play Bass: "},
        {junk.fileName(), "lead GUITAR", "Cannot play Lead Guitar: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        mixer.load(c.path, c.name);
        const QString error = mixer.trackErrors().value(c.name);
        EXPECT_TRUE(error.startsWith(c.prefix)) << error.toStdString();
        // The reason after the prefix depends on the kind of failure, so the test asks only that
        // there is one.
        EXPECT_GT(error.size(), c.prefix.size());
    }
    EXPECT_DOUBLE_EQ(mixer.duration(), 2.0); // the loaded vocals stay

    // A successful load clears the error of its own stem and no other. Vocals keep theirs although
    // their earlier audio is still loaded.
    mixer.load(good, "bass");
    EXPECT_FALSE(mixer.trackErrors().contains("bass"));
    EXPECT_TRUE(mixer.trackErrors().contains("vocals"));
}

TEST(StemMixerLoad, FilesOrEnginesTheMixCannotTakeAreTheStemsErrorNeverAnException)
{
    QTemporaryDir dir;
    const QString good = fixtures::write(dir.filePath("Vocals.wav"), fixtures::sine(440, 2.0));
    // A header the engine refuses: more channels than one connection carries.
    const QString wide = fixtures::write(dir.filePath("Wide.wav"), fixtures::silence(4410, 44100, 65));
    const QString formatText = "The file couldn’t be opened because it isn’t in the correct format.";

    StemMixer mixer(manualEngineFactory());
    mixer.load(good, "vocals");
    // The refused files are loaded during playback, the case where a failure halfway through could
    // stop the stems already playing.
    mixer.play();
    ASSERT_TRUE(mixer.isPlaying());
    EXPECT_NO_THROW(mixer.load(wide, "drums"));
    EXPECT_EQ(mixer.trackErrors().value("drums"), "Cannot play Drums: " + formatText);
    // This time the refused file would replace the stem that is playing. Playback and the 2 s
    // duration below must still come from the earlier file.
    EXPECT_NO_THROW(mixer.load(wide, "vocals"));
    EXPECT_EQ(mixer.trackErrors().value("vocals"), "Cannot play Vocals: " + formatText);
    EXPECT_TRUE(mixer.isPlaying()) << "the loaded vocals play on";
    EXPECT_DOUBLE_EQ(mixer.duration(), 2.0);
    mixer.stop();

    // A load that needs an engine when none can be made.
    StemMixer silent(
        []() -> std::unique_ptr<AudioEngine> { throw AppError("No audio output device is available."); });
    // The factory throws whenever it is called, so its message has to travel from there into the
    // error of the stem being loaded. Building the mixer above must not throw either, or the test
    // would end there.
    EXPECT_NO_THROW(silent.load(good, "bass"));
    EXPECT_EQ(silent.trackErrors().value("bass"), "Cannot play Bass: No audio output device is available.");
    EXPECT_EQ(silent.duration(), 0);
}

TEST(StemMixerLoad, AShorterReplacementTrimsOrRemovesTheLoop)
{
    QTemporaryDir dir;
    StemMixer mixer(manualEngineFactory());
    // At 1,000 frames a second, 10 × 1000 frames last 10 s, so the numbers in the file names are
    // lengths in seconds.
    mixer.load(fixtures::write(dir.filePath("a10.wav"), fixtures::silence(10 * 1000, 1000, 1)), "a");
    mixer.load(fixtures::write(dir.filePath("b3.wav"), fixtures::silence(3 * 1000, 1000, 1)), "b");
    mixer.setLoop(5, 9);
    ASSERT_EQ(mixer.loopRange(), (StemLoopRange{5, 9}));

    // The longest stem now lasts 7 s, so the loop from 5 to 9 loses its last two seconds.
    mixer.load(fixtures::write(dir.filePath("a7.wav"), fixtures::silence(7 * 1000, 1000, 1)), "a");
    EXPECT_DOUBLE_EQ(mixer.duration(), 7);
    EXPECT_EQ(mixer.loopRange(), (StemLoopRange{5, 7}));

    // With stems of 4 s and 3 s, the loop start at 5 lies past the end. Nothing of the range can
    // be kept, so it is removed instead of trimmed.
    mixer.load(fixtures::write(dir.filePath("a4.wav"), fixtures::silence(4 * 1000, 1000, 1)), "a");
    EXPECT_DOUBLE_EQ(mixer.duration(), 4);
    EXPECT_FALSE(mixer.loopRange().has_value());
    // The switch is kept apart from the range: losing the range here does not turn looping off.
    EXPECT_TRUE(mixer.loopEnabled());
}

TEST(StemMixerLoop, SetLoopOrdersClampsAndNeedsOneFrameOfTheSlowestStem)
{
    QTemporaryDir dir;
    StemMixer mixer(manualEngineFactory());
    mixer.setLoop(1, 2); // nothing loaded: ignored
    EXPECT_FALSE(mixer.loopRange().has_value());
    mixer.load(fixtures::write(dir.filePath("a.wav"), fixtures::silence(441000, 44100, 2)), "a");
    // Both stems last 10 s, but one frame of this one takes 1/22050 s, twice as long as a frame of
    // the other. The slower stem sets the shortest loop allowed.
    mixer.load(fixtures::write(dir.filePath("b.wav"), fixtures::silence(220500, 22050, 1)), "b");

    struct Case {
        double from, to;
        std::optional<StemLoopRange> expected; // none: the loop stays as it was
    };
    // Reversed ends are swapped and ends outside the stems are clamped, so -2 to 40 becomes 0 to
    // 10. A range of 1/44100 s is refused because it is only half a frame of the slower stem,
    // while 1/22050 s is just enough.
    const Case cases[] = {
        {8, 3, StemLoopRange{3, 8}},        {5, 5, std::nullopt},
        {-2, 40, StemLoopRange{0, 10}},     {nan, 4, std::nullopt},
        {4, 4 + 1.0 / 44100, std::nullopt}, {4, 4 + 1.0 / 22050, StemLoopRange{4, 4 + 1.0 / 22050}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " to " << c.to);
        // Every row starts from the loop 1 to 2, switched off. An accepted call must then change
        // the range, turn the switch on and move the cue to the new start; a refused one leaves
        // all three alone, with the cue still at 1.
        mixer.setLoop(1, 2);
        mixer.setLoopEnabled(false);
        mixer.setLoop(c.from, c.to);
        EXPECT_EQ(mixer.loopRange(), c.expected.value_or(StemLoopRange{1, 2}));
        EXPECT_EQ(mixer.loopEnabled(), c.expected.has_value());
        EXPECT_DOUBLE_EQ(mixer.cue(), c.expected.value_or(StemLoopRange{1, 2}).lower);
    }
}

TEST(StemMixerLoop, CueFollowsTheLoopSwitchAndSeek)
{
    QTemporaryDir dir;
    StemMixer mixer(manualEngineFactory());
    mixer.load(fixtures::write(dir.filePath("a.wav"), fixtures::silence(10 * 1000, 1000, 1)), "a");
    mixer.setLoop(2, 4);
    mixer.setLoopEnabled(false);
    // With the switch off, the range 2 to 4 does not hold the cue back, so it can be placed at 6.
    mixer.seek(6);
    EXPECT_DOUBLE_EQ(mixer.cue(), 6);

    QSignalSpy loopSpy(&mixer, &StemMixer::loopEnabledChanged);
    mixer.setLoopEnabled(true);
    EXPECT_DOUBLE_EQ(mixer.cue(), 2); // after the loop end: back to its start
    // Turning on what is already on sends no signal, so the spy counts one change for the two
    // calls.
    mixer.setLoopEnabled(true);
    EXPECT_EQ(loopSpy.count(), 1);

    mixer.seek(3); // inside: the loop stays on
    EXPECT_TRUE(mixer.loopEnabled());
    mixer.seek(4); // at the end is outside: off, the range stays
    EXPECT_FALSE(mixer.loopEnabled());
    EXPECT_EQ(mixer.loopRange(), (StemLoopRange{2, 4}));

    mixer.seek(-3);
    EXPECT_DOUBLE_EQ(mixer.cue(), 0);
    // The loop was switched off by the seek to 4, so these two seeks are limited only by the
    // stems: 0 at one end and 10 at the other.
    mixer.seek(99);
    EXPECT_DOUBLE_EQ(mixer.cue(), 10);
    mixer.setLoopEnabled(true);
    // Stopping returns the cue to the loop start while a loop is on. Once the range is cleared,
    // the same call further down goes to 0.
    mixer.stop();
    EXPECT_DOUBLE_EQ(mixer.cue(), 2);
    mixer.clearLoop();
    EXPECT_FALSE(mixer.loopRange().has_value());
    mixer.stop();
    EXPECT_DOUBLE_EQ(mixer.cue(), 0);
}

TEST(StemMixerState, CaptureThenRestoreGivesTheSameMix)
{
    QTemporaryDir dir;
    StemMixer mixer(manualEngineFactory());
    mixer.load(fixtures::write(dir.filePath("a.wav"), fixtures::silence(20 * 1000, 1000, 1)), "vocals");
    mixer.setOriginalBPM(100);
    mixer.setTargetBPM(80);
    mixer.setSemitones(-2);
    mixer.setFineCents(15);
    mixer.setVolume(0.25f, "vocals");
    // Muted in an order that is not alphabetical, so the sorted list expected from capture()
    // cannot come about by chance.
    for (const char* name : {"vocals", "drums", "bass"})
        mixer.setMuted(name, true);
    // No stem of this name is loaded: mute and solo are kept by name, whether or not there is
    // audio for it.
    mixer.setSoloed("other", true);
    mixer.setLoop(3, 7.5);
    // Lies inside the loop from 3 to 7.5, so the seek leaves looping on and 5 is saved as the
    // position.
    mixer.seek(5);

    const MixState saved = mixer.capture();
    // Capturing twice shows that the call changes nothing in the mixer and gives the same result
    // for the same mix.
    EXPECT_EQ(saved, mixer.capture());
    EXPECT_EQ(saved.muted, (QStringList{"bass", "drums", "vocals"}));
    EXPECT_EQ(saved.practice, PracticeState(100, 80, -2, 15, true, 3, 7.5, 5));

    StemMixer other(manualEngineFactory());
    // Different audio under the same stem name and of the same 20 s length, so the saved loop and
    // position fit without being trimmed.
    other.load(fixtures::write(dir.filePath("b.wav"), fixtures::silence(20 * 1000, 1000, 1)), "vocals");
    other.restore(saved);
    EXPECT_EQ(other.capture(), saved);
    EXPECT_FALSE(other.isPlaying());
}

TEST(StemMixerState, VolumesAreSignalledOnEveryRealChange)
{
    StemMixer mixer(manualEngineFactory());
    QSignalSpy spy(&mixer, &StemMixer::volumesChanged);
    // Tells whether a signal came since the last call, then empties the spy. It does not count, so
    // a call may signal more than once for one change.
    const auto signalled = [&] {
        const bool any = !spy.isEmpty();
        spy.clear();
        return any;
    };

    mixer.setVolume(0.5f, "bass");
    EXPECT_TRUE(signalled());
    const QMap<QString, float> published = mixer.property("volumes").value<QMap<QString, float>>();
    EXPECT_EQ(published, (QMap<QString, float>{{"bass", 0.5f}}));
    mixer.setVolume(0.5f, "bass");
    mixer.setVolume(1.0f, "drums"); // the default: nothing stored
    EXPECT_FALSE(signalled());

    MixState state;
    state.volumes = {{"bass", 0.5f}};
    mixer.restore(state);
    EXPECT_FALSE(signalled()) << "the same volume restored";
    // Bass is absent from this state and vocals are new in it, which makes it a real change,
    // unlike the restore before.
    state.volumes = {{"vocals", 0.25f}};
    mixer.restore(state);
    EXPECT_TRUE(signalled());
    EXPECT_EQ(mixer.volume("vocals"), 0.25f);

    mixer.reset();
    EXPECT_TRUE(signalled());
    EXPECT_EQ(mixer.volume("bass"), 1.0f);
    // The first reset already removed the stored volumes, so there is nothing left to announce.
    mixer.reset();
    EXPECT_FALSE(signalled()) << "nothing was stored";
}

TEST(StemMixerState, RestoreHoldsValuesToTheirLimits)
{
    QTemporaryDir dir;
    StemMixer mixer(manualEngineFactory());
    mixer.load(fixtures::write(dir.filePath("a.wav"), fixtures::silence(15 * 1000, 1000, 1)), "vocals");
    mixer.setTargetBPM(90);
    mixer.setVolume(0.3f, "keep");

    struct Case {
        double semitones, fineCents;
        double expectedSemitones, expectedCents;
    };
    // Half semitones round away from zero, 2.5 to 3 and -2.5 to -3, and 9 is held at 6. Cents are
    // held between -100 and 100.
    for (const Case c : {Case{2.5, -250, 3, -100}, Case{-2.5, 250, -3, 100}, Case{9, 0, 6, 0}}) {
        mixer.restore(MixState(PracticeState(100, 120, c.semitones, c.fineCents)));
        EXPECT_EQ(mixer.semitones(), c.expectedSemitones) << c.semitones;
        EXPECT_EQ(mixer.fineCents(), c.expectedCents) << c.fineCents;
    }

    // An invalid tempo pair leaves all four as they were; volumes merge.
    mixer.restore(MixState(PracticeState(0, 60, 1, 1, false, std::nullopt, std::nullopt, 4),
                           {{"a", 1.4f}, {"b", -0.2f}, {"c", float(nan)}}, {"a"}, {}));
    // The 120 and the 6 come from the last round of the loop above. The zero tempo made the mixer
    // drop the saved 60 and 1 as well.
    EXPECT_EQ(mixer.targetBPM(), 120);
    EXPECT_EQ(mixer.semitones(), 6);
    // Volumes are clamped to 0 to 1, so 1.4 gives 1 and -0.2 gives 0. Not a number is passed over,
    // leaving "c" at the default, and "keep" is untouched because the state does not name it.
    EXPECT_EQ(mixer.volume("a"), 1.0f);
    EXPECT_EQ(mixer.volume("b"), 0.0f);
    EXPECT_EQ(mixer.volume("c"), 1.0f);
    EXPECT_EQ(mixer.volume("keep"), 0.3f);
    // The muted set and the position are still applied when the tempos are refused.
    EXPECT_EQ(mixer.muted(), QSet<QString>{"a"});
    EXPECT_DOUBLE_EQ(mixer.cue(), 4);

    struct Position {
        double saved, cue;
    };
    // The stem lasts 15 s, so a saved position of 99 ends up at 15 and one of -1 at 0.
    for (const Position p : {Position{99, 15}, Position{-1, 0}}) {
        mixer.restore(MixState(PracticeState(120, 120, 0, 0, false, std::nullopt, std::nullopt, p.saved)));
        EXPECT_DOUBLE_EQ(mixer.cue(), p.cue) << p.saved;
    }
}

// Stems 15 s long at 1 kHz; a restored loop must keep at least one frame of them.
TEST(StemMixerState, RestoreAppliesOnlyALoopThatFitsTheStems)
{
    QTemporaryDir dir;
    const QString stem = fixtures::write(dir.filePath("a.wav"), fixtures::silence(15 * 1000, 1000, 1));
    struct Case {
        std::optional<double> start, end;
        std::optional<StemLoopRange> expected;
    };
    // Only the end is trimmed to the stems. A negative start is refused here, whereas setLoop()
    // clamps it, and so is a loop with one end missing. One frame lasts 0.001 s: 0.0004 s before
    // the end is too little, exactly one frame is enough.
    const Case cases[] = {
        {12, 20, StemLoopRange{12, 15}},
        {18, 25, std::nullopt},
        {12, std::nullopt, std::nullopt},
        {-1, 4, std::nullopt},
        {6, 6, std::nullopt},
        {15, 20, std::nullopt},          // starts where the stems end: nothing left to loop
        {15 - 0.0004, 20, std::nullopt}, // less than one frame left
        {15 - 0.001, 20, StemLoopRange{15 - 0.001, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start.value_or(nan) << "…" << c.end.value_or(nan));
        // A new mixer for each row, so that a refused loop shows as no loop at all and not as the
        // one from the row before.
        StemMixer mixer(manualEngineFactory());
        mixer.load(stem, "a");
        mixer.restore(MixState(PracticeState(120, 120, 0, 0, true, c.start, c.end, 0)));
        EXPECT_EQ(mixer.loopRange(), c.expected);
        // Every saved state asks for looping to be on, but the switch follows only when the range
        // was accepted.
        EXPECT_EQ(mixer.loopEnabled(), c.expected.has_value());
    }
}

} // namespace
