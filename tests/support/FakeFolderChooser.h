#pragma once

#include "platform/FolderChooser.h"

#include <QList>

// A folder chooser that answers from a queue instead of showing a dialog. A missing
// answer, or an empty queue, is the user cancelling. Every request is recorded.
class FakeFolderChooser : public FolderChooser
{
public:
    QList<std::optional<QString>> answers;
    QList<Request> asked;

    std::optional<QString> chooseFolder(const Request& request) override
    {
        asked << request;
        return answers.isEmpty() ? std::nullopt : answers.takeFirst();
    }
};
