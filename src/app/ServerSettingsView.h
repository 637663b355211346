#pragma once

#include <QDialog>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

// The sheet in which the user points the program at their GPU separation server:
// address, access token and the switch that sends the 4- and 6-stem separations there.
// It starts from the stored settings each time it is made; edits stay in the sheet
// until Save. The stored token is never shown.
//
// Main thread only.
class ServerSettingsView : public QDialog
{
    Q_OBJECT
public:
    // `done` is called once when the sheet is finished: true after Save, false after
    // Cancel (Escape, or closing the window); the sheet then closes itself.
    explicit ServerSettingsView(std::function<void(bool saved)> done, QWidget* parent = nullptr);

    void reject() override;

private:
    void testConnection();
    void save();
    void setResult(const QString& text);
    void setTesting(bool on);

    std::function<void(bool)> whenDone;
    bool finished = false;
    bool testing = false;
    const bool hasToken;

    QLineEdit* tokenField;
    QLineEdit* addressField;
    QCheckBox* useServerToggle;
    QLabel* resultLabel;
    QPushButton* testButton;
    QProgressBar* testingIndicator;
};
