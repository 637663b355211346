/*
 * Builds a fresh modal dialog for each request and returns the one chosen path, or nothing on
 * cancel. Both methods take their first folder from StartFolders, and an accepted save is reported
 * back there.
 */
#include "platform/DialogFileChooser.h"

#include "platform/StartFolders.h"

#include <QFileDialog>

DialogFileChooser::DialogFileChooser(QWidget* parent) : parent(parent) {}

std::optional<QString> DialogFileChooser::chooseFileToOpen(const OpenRequest& request)
{
    QFileDialog dialog(parent, request.title);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    QStringList filters = request.nameFilters;
    // Added last, so the requested filters stay in front and the first of them is preselected. An
    // empty list gets this entry too, whatever the flag says.
    if (request.allowsOtherFileTypes || filters.isEmpty())
        filters << QFileDialog::tr("All files (*)");
    dialog.setNameFilters(filters);
    dialog.setDirectory(StartFolders::forOpening());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

std::optional<QString> DialogFileChooser::chooseFileToSave(const SaveRequest& request)
{
    QFileDialog dialog(parent, request.title);
    // In this mode QFileDialog itself asks before an existing file is taken, which is the
    // confirmation callers rely on.
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (!request.nameFilters.isEmpty())
        dialog.setNameFilters(request.nameFilters);
    if (!request.defaultSuffix.isEmpty())
        dialog.setDefaultSuffix(request.defaultSuffix);
    dialog.setDirectory(StartFolders::forSaving(request.directory));
    // Follows setDirectory() because a bare name is placed in the folder the dialog is showing.
    if (!request.suggestedName.isEmpty())
        dialog.selectFile(request.suggestedName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    const QString chosen = dialog.selectedFiles().constFirst();
    // Reached only after acceptance, so a cancelled dialog does not affect later start folders.
    StartFolders::saved(chosen);
    return chosen;
}
