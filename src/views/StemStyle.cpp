/*
 * Looks a stem name up in one fixed table and hands out the matching row's colour or symbol, so
 * both answers come from the same row.
 */
#include "views/StemStyle.h"

namespace
{

struct Style {
    const char* name;
    double red, green, blue;
    const char* symbol;
};

// A new stem needs just one row here. The name and symbol must be Latin-1 text, because they are
// read as such below.
constexpr Style styles[] = {
    {"vocals", 0.77, 0.63, 1.0, "music.mic"},
    {"bass", 0.4, 0.8, 0.97, "speaker.wave.3.fill"},
    {"drums", 1.0, 0.7, 0.4, "circle.hexagongrid.fill"},
    {"guitar", 1.0, 0.52, 0.56, "guitars.fill"},
    {"piano", 0.98, 0.88, 0.45, "pianokeys"},
};
constexpr Style fallback = {"", 0.44, 0.85, 0.67, "waveform"};

const Style& styleOf(const QString& stemName)
{
    for (const Style& style : styles) {
        if (stemName == QLatin1String(style.name))
            return style;
    }
    return fallback;
}

} // namespace

namespace StemStyle
{

QColor color(const QString& stemName)
{
    const Style& style = styleOf(stemName);
    return QColor::fromRgbF(float(style.red), float(style.green), float(style.blue), 1.0f);
}

QString icon(const QString& stemName)
{
    return QString::fromLatin1(styleOf(stemName).symbol);
}

} // namespace StemStyle
