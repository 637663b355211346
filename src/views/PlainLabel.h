#pragma once

#include "views/Theme.h"

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QWidget;

// A label that shows its text as plain text (never rich text: names and statuses may
// carry file names and tool output) in `font` and `colour`. Main thread.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent = nullptr);

// The same in one of the theme's text styles.
QLabel* textLabel(const QString& text, Theme::TextStyle style, const QColor& colour,
                  QWidget* parent = nullptr);
