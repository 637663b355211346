#pragma once

#include <QString>
#include <optional>

// Asks the user for a folder. The app shows a real dialog (DialogFolderChooser);
// tests hand in a fake that answers with prepared paths.
//
// Main thread only; blocks in a modal dialog until the user answers.
class FolderChooser
{
public:
    struct Request {
        QString message;   // what the choice is for
        QString prompt;    // the confirming button's text
        QString directory; // folder shown first
    };

    virtual ~FolderChooser() = default;

    // The chosen folder's absolute path, or nothing when the user cancels.
    virtual std::optional<QString> chooseFolder(const Request& request) = 0;
};

// The real dialog: a folders-only file dialog, parented to `parent` (may be null).
class DialogFolderChooser : public FolderChooser
{
public:
    explicit DialogFolderChooser(class QWidget* parent = nullptr) : parentWidget(parent) {}
    std::optional<QString> chooseFolder(const Request& request) override;

private:
    QWidget* parentWidget;
};
