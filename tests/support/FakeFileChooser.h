#pragma once

#include "platform/FileChooser.h"

#include <QList>
#include <QStringList>

// A file chooser that answers from a queue instead of showing a dialog. An empty
// answer, or an empty queue, is the user cancelling. Every request is recorded.
class FakeFileChooser : public FileChooser
{
public:
    void answerOpen(const QString& path) { openAnswers.append(path); }
    void answerSave(const QString& path) { saveAnswers.append(path); }

    std::optional<QString> chooseFileToOpen(const OpenRequest& request) override;
    std::optional<QString> chooseFileToSave(const SaveRequest& request) override;

    QList<OpenRequest> openRequests;
    QList<SaveRequest> saveRequests;

private:
    QStringList openAnswers;
    QStringList saveAnswers;
};
