/*
 * Answers file requests from queues filled by the test, one queue for opening and one for saving.
 */
#include "support/FakeFileChooser.h"

namespace
{

std::optional<QString> next(QStringList& answers)
{
    // An empty answer is used up too, so a cancel can be queued between two paths.
    const QString answer = answers.isEmpty() ? QString() : answers.takeFirst();
    if (answer.isEmpty())
        return std::nullopt;
    return answer;
}

} // namespace

std::optional<QString> FakeFileChooser::chooseFileToOpen(const OpenRequest& request)
{
    openRequests.append(request);
    return next(openAnswers);
}

std::optional<QString> FakeFileChooser::chooseFileToSave(const SaveRequest& request)
{
    saveRequests.append(request);
    return next(saveAnswers);
}
