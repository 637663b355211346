#pragma once

#include "views/Theme.h"

#include <QColor>
#include <QString>

class QLabel;
class QWidget;

// A label for texts that may come from models or tools: plain text only (never
// markup), in a text style and a label colour. Main thread.
QLabel* textLabel(const QString& text, Theme::TextStyle style, const QColor& colour,
                  QWidget* parent = nullptr);
