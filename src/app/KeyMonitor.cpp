#include "app/KeyMonitor.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

KeyMonitor::Action KeyMonitor::decide(const Facts& facts)
{
    // An open menu or list closes on Esc and chooses on Space: neither reaches the window.
    if (facts.popupOpen)
        return Action::letThrough;

    // Esc with no modifier at all stops a separation, unless a sheet is up: there Esc
    // belongs to the sheet.
    constexpr Qt::KeyboardModifiers escapeBlockers =
        Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    if (facts.key == Qt::Key_Escape && !facts.showYouTube && !facts.showServerSettings &&
        facts.separationWorking && !(facts.modifiers & escapeBlockers) && !facts.sheetAttached)
        return Action::cancelSeparation;

    // Space may come with Shift; any other modifier makes it someone else's shortcut.
    // The YouTube sheet has its own search field, so Space is never taken there.
    constexpr Qt::KeyboardModifiers spaceBlockers = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    if (facts.showYouTube || facts.key != Qt::Key_Space || (facts.modifiers & spaceBlockers))
        return Action::letThrough;

    if (!facts.hasKeyWindow)
        return Action::letThrough;
    if (facts.focus == Focus::textControl || facts.focus == Focus::webView)
        return Action::letThrough;

    // A Space typed where nothing can play still reaches the focused control.
    return facts.canToggle ? Action::togglePlayback : Action::letThrough;
}

KeyMonitor::Focus KeyMonitor::classify(const QWidget* focused)
{
    if (!focused)
        return Focus::none;
    for (const QWidget* w = focused; w; w = w->parentWidget()) {
        // Every widget of the web engine is named QWebEngine…; the page inside takes
        // its own keys, so anything within one keeps Space.
        if (QByteArray(w->metaObject()->className()).startsWith("QWebEngine"))
            return Focus::webView;
        if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
            qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w))
            return Focus::textControl;
        if (auto* combo = qobject_cast<const QComboBox*>(w); combo && combo->isEditable())
            return Focus::textControl;
    }
    return Focus::other;
}

KeyMonitor::KeyMonitor(Window window, QObject* parent) : QObject(parent), window(std::move(window))
{
    qApp->installEventFilter(this);
}

KeyMonitor::~KeyMonitor()
{
    qApp->removeEventFilter(this);
}

bool KeyMonitor::eventFilter(QObject* watched, QEvent* event)
{
    // A key press travels from its window to the focused widget and then up the
    // parents, passing the application filters at every step. Only widgets are looked
    // at; the decision does not depend on which one receives it, so a press that is
    // let through is let through all the way, and one that acts stops at once.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return false;
    const auto& key = static_cast<const QKeyEvent&>(*event);
    if (key.key() != Qt::Key_Space && key.key() != Qt::Key_Escape)
        return false;
    return handle(key);
}

bool KeyMonitor::handle(const QKeyEvent& event)
{
    Facts facts;
    facts.key = event.key();
    facts.modifiers = event.modifiers() & ~Qt::KeypadModifier;
    QWidget* keyWindow = QApplication::activeWindow();
    facts.hasKeyWindow = keyWindow != nullptr;
    facts.focus = keyWindow ? classify(QApplication::focusWidget()) : Focus::none;
    facts.sheetAttached = QApplication::activeModalWidget() != nullptr;
    facts.popupOpen = QApplication::activePopupWidget() != nullptr;
    window.fill(facts);

    switch (decide(facts)) {
    case Action::cancelSeparation:
        window.cancelSeparation();
        return true;
    case Action::togglePlayback:
        window.togglePlayback();
        return true;
    case Action::letThrough:
        break;
    }
    return false;
}
