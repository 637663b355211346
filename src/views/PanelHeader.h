#pragma once

#include <QWidget>

class QLabel;
class SymbolView;

// A panel's title row: the accent symbol, the title in the headline style, a flexible
// space of at least 8, then the trailing content (if any). Items are centred
// vertically, 8 apart; without trailing content the title still sits at the leading
// edge. Main thread.
class PanelHeader : public QWidget
{
    Q_OBJECT

public:
    // `trailing`, when given, is taken over and placed at the trailing edge.
    PanelHeader(const QString& title, const QString& systemImage, QWidget* trailing = nullptr,
                QWidget* parent = nullptr);

    QString title() const;
    QWidget* trailing() const { return trailingContent; }

private:
    QLabel* titleLabel;
    QWidget* trailingContent;
};
