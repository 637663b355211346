#pragma once

#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPalette>
#include <QProxyStyle>
#include <QRectF>

class QApplication;

// The app's one dark look, fixed in one place: every view takes its colours, label
// colours and fonts from here and never makes up its own.
//
// Sizes are logical pixels (what the views call points). Each colour is made once, on
// first use, and shared; the one-time creation is safe if two threads reach it at once
// (function-local statics), and after that every call is a plain read that never blocks.
// Fonts and the palette are Qt GUI objects: main thread only.
namespace Theme
{

// ---- The app's own colours -------------------------------------------------------

// The accent of the whole window: sRGB (0.68, 0.48, 1.0), opaque. Header symbols,
// transport buttons, active round buttons, progress fills, the palette's highlight.
const QColor& accent();
// The accent at opacity 0.18: the start screen's drop area while a file is dragged over.
const QColor& accentSoft();
// The song waveform's peaks: sRGB (0.65, 0.46, 1.0), opaque.
const QColor& waveform();
// Panel background: white at opacity 0.05.
const QColor& panelFill();
// Panel border: white at opacity 0.08.
const QColor& panelStroke();
// The well behind the song waveform and each stem lane: black at opacity 0.35.
const QColor& well();
// The window background runs from backgroundTop() at the top edge, sRGB (0.10, 0.11,
// 0.17), to backgroundBottom() at the bottom edge, sRGB (0.05, 0.06, 0.10), both opaque.
const QColor& backgroundTop();
const QColor& backgroundBottom();
// That gradient laid over `area`, top edge to bottom edge.
QLinearGradient background(const QRectF& area);

// ---- Standard system colours of the dark appearance ------------------------------

// Loop start marker, meter low range.
const QColor& systemGreen();
// Meter warning range.
const QColor& systemYellow();
// Loop end marker, a muted stem's speaker.
const QColor& systemOrange();
// Meter top of the scale, errors.
const QColor& systemRed();
// The loop region and a passage being selected.
const QColor& systemCyan();
const QColor& systemBlue();
const QColor& systemGray();

// ---- Hierarchical label colours of the dark appearance ---------------------------

// Full-strength text: white at opacity 0.85.
const QColor& primaryLabel();
// Dimmed text: white at opacity 0.55.
const QColor& secondaryLabel();
// More dimmed text: white at opacity 0.25.
const QColor& tertiaryLabel();

// Plain white or black at an opacity in 0…1 (the Part-style "white at opacity 0.18").
QColor white(qreal opacity);
QColor black(qreal opacity);
// `colour` with its opacity multiplied by `opacity` (0…1): "system green at opacity 0.1"
// is withOpacity(systemGreen(), 0.1).
QColor withOpacity(const QColor& colour, qreal opacity);

// ---- Fonts -----------------------------------------------------------------------

// The face every view writes in. Its ten digits share one advance width (tabular
// figures), so times and numbers never jitter as they count; every font below has that.
QString fontFamily();
// The fixed-pitch face for the monospaced design (meter captions).
QString monospacedFontFamily();

// The design of a system font. There is no rounded face on a stock Linux desktop, so
// Rounded draws in the normal face; it is kept so callers say what they mean.
enum class FontDesign { Default, Rounded, Monospaced };

// The system font at `size` logical pixels (rounded to whole pixels, at least 1) and
// `weight`, in `design`.
QFont systemFont(qreal size, QFont::Weight weight = QFont::Normal, FontDesign design = FontDesign::Default);

// The standard text styles, smallest last.
enum class TextStyle { Title3, Headline, Body, Callout, Subheadline, Caption, Caption2 };

// The font of a text style: its size and its own weight (Headline is bold, the rest
// regular); callers that want another weight call setWeight on the result.
QFont font(TextStyle style);
// The size of a text style in logical pixels.
qreal textSize(TextStyle style);

// ---- The application ---------------------------------------------------------------

// The dark Fusion palette: near-black blue window and bases, label colours for text,
// the accent as highlight (with black text on it) and as link colour, tertiary text
// for disabled controls.
QPalette palette();

// `palette` for a button filled with `fill` and labelled in `text`, which still looks
// disabled when it is: there the fill shows at 0.35 over the window colour and the
// label at 0.5 over that.
QPalette filledButton(QPalette palette, const QColor& fill, const QColor& text);

// The app's style: Fusion, with menu separators that show on the dark menus.
class MenuSeparatorStyle : public QProxyStyle
{
public:
    explicit MenuSeparatorStyle(QStyle* base);
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
};

// Puts the whole look on `app`: the Fusion style, palette() and the Body font. Call
// once, before the first window is shown.
void apply(QApplication& app);

} // namespace Theme
