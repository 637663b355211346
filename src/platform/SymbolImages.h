#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

// The program's own small set of symbol images, looked up by name ("waveform",
// "music.mic", …). Every symbol the program shows is drawn from here, so one table
// holds them all. They are drawn from vector outlines, sharp at any size, in a single
// colour chosen by the caller.
//
// Main thread (the images are Qt GUI objects).
namespace SymbolImages
{

// True when `symbolName` is one of the shipped symbols.
bool contains(const QString& symbolName);

// Every shipped symbol's name, sorted.
QStringList names();

// The symbol in `tint` (its opacity included); a null icon for an unknown name.
QIcon icon(const QString& symbolName, const QColor& tint = QColor(Qt::black));

} // namespace SymbolImages
