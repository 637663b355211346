#pragma once

#include <QColor>
#include <QString>

// The colour and symbol of each stem, by stem name. Names match exactly and case
// by case; every other name (including "other") takes the last entry: a green and
// the "waveform" symbol. The symbol names are drawn by SymbolImages.
//
// Any thread (plain values).
namespace StemStyle
{

QColor color(const QString& stemName);
QString icon(const QString& stemName);

} // namespace StemStyle
