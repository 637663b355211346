/*
 * Shows a one-line tip worded for the viewport's zoom, set at construction and again on each
 * zoomChanged.
 */
#include "views/WaveformZoomTip.h"

#include "views/Theme.h"
#include "views/WaveformViewport.h"

WaveformZoomTip::WaveformZoomTip(WaveformViewport& viewport, QWidget* parent)
    : QLabel(parent), viewport(&viewport)
{
    // The tip is our own text; never let it be read as markup.
    setTextFormat(Qt::PlainText);
    setFont(Theme::font(Theme::TextStyle::Caption));
    // Works on a copy of the palette, so the other colour roles keep their values.
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, Theme::secondaryLabel());
    setPalette(colours);
    setText(tipText(viewport.zoom()));
    connect(&viewport, &WaveformViewport::zoomChanged, this, [this] {
        // The plain name would mean the constructor's parameter, which is not captured; the member
        // is a QPointer and turns null when the viewport is destroyed.
        if (this->viewport)
            setText(tipText(this->viewport->zoom()));
    });
}

QString WaveformZoomTip::tipText(double zoom)
{
    if (zoom > 1)
        return QStringLiteral("Tip: drag across the top half of the waveform to separate just one part.");
    return QStringLiteral("Tip: drag across the waveform to separate just one part.");
}
