/*
 * Shows a modal folders-only dialog, with the request's message as title and its prompt on the
 * accepting button, and returns the first selected folder.
 */
#include "platform/FolderChooser.h"

#include <QFileDialog>

std::optional<QString> DialogFolderChooser::chooseFolder(const Request& request)
{
    QFileDialog dialog(parentWidget, request.message, request.directory);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, request.prompt);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().front();
}
