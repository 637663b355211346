#pragma once

#include "app/ContentView.h"
#include "audio/RecentSessions.h"
#include "audio/StemMixer.h"
#include "audio/StemMixerHarness.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/ManualOutput.h"
#include "separation/StemSeparationModel.h"
#include "support/AudioFixtures.h"
#include "support/FakeFileChooser.h"

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

// The real window content over real players on manual outputs (no sound card) and
// analysers that answer at once: 120 BPM, the file's own length.
struct WindowHarness {
    QTemporaryDir dir;
    std::shared_ptr<FakeFileChooser> chooser = std::make_shared<FakeFileChooser>();
    std::unique_ptr<StemSeparationModel> stems = std::make_unique<StemSeparationModel>(manualEngineFactory());
    std::unique_ptr<RecentSessions> recent = std::make_unique<RecentSessions>();
    QStringList openedFolders;
    bool fileManagerOpens = true; // false: as if no opener were installed
    std::unique_ptr<ContentView> view;

    explicit WindowHarness(ContentView::Services services = {})
    {
        TempoModel::Services& player = services.songPlayer;
        player.analysis.estimateKey = [](const QString&) { return SongKeyEstimate(std::nullopt); };
        player.analysis.estimateBPM = [](const QString&) { return 120.0; };
        player.analysis.makeWaveform = [](const QString& url, int) {
            const fixtures::Audio audio = fixtures::read(url);
            return TempoAnalysis::Waveform{{0.5f, 0.5f}, double(audio.frames()) / audio.sampleRate};
        };
        player.fileChooser = chooser;
        player.makeEngine = [] {
            return std::make_unique<AudioEngine>(std::make_unique<ManualOutput>(AudioFormat{44100, 2}));
        };
        services.openInFileManager = [this](const QString& folder) {
            openedFolders.append(folder);
            return fileManagerOpens;
        };
        services.homeDirectory = [this] { return dir.path(); };
        services.recent = recent.get();
        view = std::make_unique<ContentView>(*stems, services);
    }

    ~WindowHarness()
    {
        // The window observes the separation model: it goes first.
        view.reset();
    }

    TempoModel& song() { return view->model(); }
    StemMixer& mixer() { return stems->mixer(); }

    QString writeSong(const QString& name, double seconds = 4)
    {
        return fixtures::write(dir.filePath(name), fixtures::sine(220, seconds));
    }

    // Loads a song and waits for its analysis.
    QString loadSong(const QString& name = QStringLiteral("song.wav"))
    {
        const QString path = writeSong(name);
        song().load(path);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !song().busy(); }, 5000));
        return path;
    }

    // Puts one stem into the stem player.
    void loadStem()
    {
        mixer().load(writeSong(QStringLiteral("Vocals.wav"), 3), QStringLiteral("vocals"));
        EXPECT_GT(mixer().duration(), 0);
    }
};
