#pragma once

#include "platform/FileChooser.h"

class QWidget;

// The file chooser of the app: modal QFileDialogs over `parent` (may be null).
class DialogFileChooser : public FileChooser
{
public:
    explicit DialogFileChooser(QWidget* parent = nullptr);

    std::optional<QString> chooseFileToOpen(const OpenRequest& request) override;
    std::optional<QString> chooseFileToSave(const SaveRequest& request) override;

private:
    QWidget* parent;
};
