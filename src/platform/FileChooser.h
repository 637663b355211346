#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// Asks the user for a file to open or a place to save. The app shows real dialogs
// (DialogFileChooser); tests hand in a fake that answers with prepared paths, so no
// model ever talks to a dialog directly.
//
// Main thread only; both calls block in a modal dialog until the user answers.
class FileChooser
{
public:
    struct OpenRequest {
        QString title;
        // Dialog name filters such as "Audio files (*.wav *.mp3)"; the first is selected.
        QStringList nameFilters;
        // When true any file may be chosen, whatever the filters say.
        bool allowsOtherFileTypes = false;
    };

    struct SaveRequest {
        QString title;
        QString directory;     // folder proposed (the song's); the last folder saved into wins
        QString suggestedName; // file name proposed in the name field
        QStringList nameFilters;
        QString defaultSuffix; // added when the user types a name without one, no dot
    };

    virtual ~FileChooser() = default;

    // The chosen file's absolute path, or nothing when the user cancels.
    virtual std::optional<QString> chooseFileToOpen(const OpenRequest& request) = 0;

    // The chosen destination's absolute path, or nothing when the user cancels.
    // Whether to replace an existing file has already been confirmed by the user.
    virtual std::optional<QString> chooseFileToSave(const SaveRequest& request) = 0;
};
