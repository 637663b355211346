#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// The separator program's Demucs road: finds the layout's model in the model
// folder (downloading its released checkpoints on first use), reads it, and
// splits the song with it into stem files.
struct DemucsStemsJob {
    QString input;
    QString folder;      // receives <Name>.<format>
    QString format;      // "wav" or "mp3"
    QString ffmpeg;      // the MP3 encoder
    QString modelFolder; // the Demucs model repository
    QString layout;      // "best4", "fast4" or "six"
    QStringList names;   // the stem file names of the layout, in the spectral separator's order
    // Replaces the status file's text.
    std::function<void(const QString&)> status;
};

// Writes every stem and gives nothing when the model could be had and ran.
// When it could not be had (no network, a failed or damaged download, a model
// file it cannot use), writes nothing and gives the sentence for the status line
// that says why; the caller then uses the built-in separator. A failure while
// the stems are written throws AppError: falling back would not help there.
// Blocks; the calling thread only.
std::optional<QString> separateWithDemucs(const DemucsStemsJob& job);
