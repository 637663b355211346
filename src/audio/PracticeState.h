#pragma once

#include <QJsonObject>
#include <optional>

// What the song player needs to put a song back as it was left. A plain value:
// it checks no ranges itself (the players clamp when they apply a state).
// Pure value type; any thread.
struct PracticeState {
    double sourceBPM = 120;          // tempo of the recording, beats per minute
    double targetBPM = 120;          // practice tempo, beats per minute
    double semitones = 0;            // transposition, semitones
    double fineCents = 0;            // fine pitch offset, cents
    bool loopEnabled = false;        // whether playback repeats the loop
    std::optional<double> loopStart; // seconds from the start of the audio
    std::optional<double> loopEnd;   // seconds from the start of the audio
    double position = 0;             // playhead, seconds from the start of the audio

    // Every argument left out takes its default (120 and 120 BPM, no
    // transposition, loop off and unset, playhead at 0).
    PracticeState(double sourceBPM = 120, double targetBPM = 120, double semitones = 0, double fineCents = 0,
                  bool loopEnabled = false, std::optional<double> loopStart = std::nullopt,
                  std::optional<double> loopEnd = std::nullopt, double position = 0)
        : sourceBPM(sourceBPM), targetBPM(targetBPM), semitones(semitones), fineCents(fineCents),
          loopEnabled(loopEnabled), loopStart(loopStart), loopEnd(loopEnd), position(position)
    {
    }

    // Both tempi finite and above zero; the players apply only a valid state.
    bool isValid() const;

    // An unset loop start or end is left out, never written as null. Throws
    // AppError when a number is not finite (it would not read back the same).
    QJsonObject toJson() const;

    // Six members are required with their JSON types; "loopStart" and "loopEnd"
    // read as unset when missing or null. Values are taken as stored. Throws
    // AppError when the object does not decode.
    static PracticeState fromJson(const QJsonObject& object);

    friend bool operator==(const PracticeState&, const PracticeState&) = default;
};
