#pragma once

#include <QObject>

#include <functional>

class QKeyEvent;
class QWidget;

// The application-wide Space and Esc keys of the main window. It sees every key
// press of the application before the focused control does, and either lets it
// through or acts and swallows it: Esc stops a running separation, Space starts or
// stops playback, unless the user is typing somewhere.
//
// Main thread only.
class KeyMonitor : public QObject
{
    Q_OBJECT
public:
    // What holds the keyboard focus, as far as Space cares.
    enum class Focus {
        none,        // no focused control in the active window
        textControl, // a text field or text view, a spin box, an editable combo box,
                     // or a control inside a text view
        webView,     // anything inside a web view
        other,       // any other control (a button, a slider…)
    };

    // Everything the decision depends on, gathered when a key goes down.
    struct Facts {
        int key = 0; // Qt::Key
        Qt::KeyboardModifiers modifiers;
        bool showYouTube = false;
        bool showServerSettings = false;
        bool separationWorking = false; // stems.working
        bool sheetAttached = false;     // a window-modal dialog is open over the window
        bool popupOpen = false;         // a menu or a combo box's list is open: the keys are its
        bool hasKeyWindow = false;      // the application has an active window
        Focus focus = Focus::none;
        bool canToggle = false; // the play test: togglePlayback() would do something
    };

    enum class Action { letThrough, cancelSeparation, togglePlayback };

    // The rules, in their order: an open popup keeps both keys; then Esc, then Space
    // with its focus and play tests.
    static Action decide(const Facts& facts);

    // Classifies `focused` by its class and its ancestors (null: Focus::none).
    static Focus classify(const QWidget* focused);

    // The window's side: the facts that only it knows, and the two actions.
    struct Window {
        std::function<void(Facts&)> fill; // sets showYouTube … canToggle
        std::function<void()> cancelSeparation;
        std::function<void()> togglePlayback;
    };

    // Installs itself as an application event filter; removed when destroyed.
    explicit KeyMonitor(Window window, QObject* parent = nullptr);
    ~KeyMonitor() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool handle(const QKeyEvent& event);

    Window window;
};
