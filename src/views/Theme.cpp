/*
 * Supplies the colours, fonts, palette and widget style that make up one dark look. Named colours
 * are built once and returned by reference, and many are translucent white or black meant to be
 * painted over something. The palette needs opaque colours, so palette() and filledButton() first
 * flatten the translucent ones onto the surface they will sit on. apply() ties it together at
 * startup: style first, then palette, then font.
 */
#include "views/Theme.h"

#include <QApplication>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>

#include <algorithm>
#include <cmath>

namespace Theme
{

namespace
{

QColor rgb(float red, float green, float blue, float opacity = 1.0f)
{
    return QColor::fromRgbF(red, green, blue, opacity);
}

QColor bytes(int red, int green, int blue)
{
    return QColor(red, green, blue);
}

// An opaque colour that looks like `over` laid on `under`: the palette wants opaque
// colours, the views want the translucent ones.
QColor blended(const QColor& over, const QColor& under)
{
    // Plain alpha mixing per channel: white at 0.03 over a red of 0.10 gives 1 × 0.03 + 0.10 ×
    // 0.97 = 0.127. The alpha of `under` is not read, so it has to be opaque for the result to be
    // true.
    const float a = over.alphaF();
    return rgb(over.redF() * a + under.redF() * (1 - a), over.greenF() * a + under.greenF() * (1 - a),
               over.blueF() * a + under.blueF() * (1 - a));
}

} // namespace

const QColor& accent()
{
    // The static lives until the program ends, so callers may keep the reference. The other named
    // colours below follow the same pattern.
    static const QColor colour = rgb(0.68f, 0.48f, 1.0f);
    return colour;
}

const QColor& accentSoft()
{
    static const QColor colour = rgb(0.68f, 0.48f, 1.0f, 0.18f);
    return colour;
}

const QColor& waveform()
{
    static const QColor colour = rgb(0.65f, 0.46f, 1.0f);
    return colour;
}

const QColor& panelFill()
{
    static const QColor colour = white(0.05);
    return colour;
}

const QColor& panelStroke()
{
    static const QColor colour = white(0.08);
    return colour;
}

const QColor& well()
{
    static const QColor colour = black(0.35);
    return colour;
}

const QColor& backgroundTop()
{
    static const QColor colour = rgb(0.10f, 0.11f, 0.17f);
    return colour;
}

const QColor& backgroundBottom()
{
    static const QColor colour = rgb(0.05f, 0.06f, 0.10f);
    return colour;
}

QLinearGradient background(const QRectF& area)
{
    // The gradient's end points are the area's own coordinates, so it must be painted in the same
    // coordinate system as `area`. Both points share the left edge, which makes the colour change
    // purely vertical.
    QLinearGradient gradient(area.topLeft(), area.bottomLeft());
    gradient.setColorAt(0, backgroundTop());
    gradient.setColorAt(1, backgroundBottom());
    return gradient;
}

// The dark appearance's standard system colours.
const QColor& systemGreen()
{
    static const QColor colour = bytes(48, 209, 88);
    return colour;
}

const QColor& systemYellow()
{
    static const QColor colour = bytes(255, 214, 10);
    return colour;
}

const QColor& systemOrange()
{
    static const QColor colour = bytes(255, 159, 10);
    return colour;
}

const QColor& systemRed()
{
    static const QColor colour = bytes(255, 69, 58);
    return colour;
}

const QColor& systemCyan()
{
    static const QColor colour = bytes(100, 210, 255);
    return colour;
}

const QColor& systemBlue()
{
    static const QColor colour = bytes(10, 132, 255);
    return colour;
}

const QColor& systemGray()
{
    static const QColor colour = bytes(152, 152, 157);
    return colour;
}

const QColor& primaryLabel()
{
    static const QColor colour = white(0.85);
    return colour;
}

const QColor& secondaryLabel()
{
    static const QColor colour = white(0.55);
    return colour;
}

const QColor& tertiaryLabel()
{
    static const QColor colour = white(0.25);
    return colour;
}

QColor white(qreal opacity)
{
    // Clamped because fromRgbF gives an invalid colour for an alpha outside 0…1.
    return QColor::fromRgbF(1, 1, 1, float(std::clamp(opacity, 0.0, 1.0)));
}

QColor black(qreal opacity)
{
    return QColor::fromRgbF(0, 0, 0, float(std::clamp(opacity, 0.0, 1.0)));
}

QColor withOpacity(const QColor& colour, qreal opacity)
{
    QColor result = colour;
    // Multiplies rather than replaces: accentSoft() at 0.5 ends up at 0.18 × 0.5 = 0.09. The
    // product stays within 0…1 because both factors do.
    result.setAlphaF(float(colour.alphaF() * std::clamp(opacity, 0.0, 1.0)));
    return result;
}

QString fontFamily()
{
    // DejaVu Sans ships on every Debian desktop (fonts-dejavu-core) and its digits are
    // tabular by default, which Qt 6.4 cannot ask of a font through OpenType features.
    return QStringLiteral("DejaVu Sans");
}

QString monospacedFontFamily()
{
    return QStringLiteral("DejaVu Sans Mono");
}

QFont systemFont(qreal size, QFont::Weight weight, FontDesign design)
{
    QFont font;
    if (design == FontDesign::Monospaced) {
        font.setFamilies({monospacedFontFamily(), QStringLiteral("monospace")});
        font.setStyleHint(QFont::Monospace);
    } else {
        // The generic family is the fallback when the named face is not installed, and the style
        // hint guides Qt's own choice after that.
        font.setFamilies({fontFamily(), QStringLiteral("sans-serif")});
        font.setStyleHint(QFont::SansSerif);
    }
    // Pixels, not points, so the text keeps its size whatever the screen's DPI setting. The floor
    // matters because Qt rejects a pixel size of 0, which 0.3 would round to.
    font.setPixelSize(std::max(1, int(std::lround(size))));
    font.setWeight(weight);
    return font;
}

qreal textSize(TextStyle style)
{
    switch (style) {
    case TextStyle::Title3:
        return 15;
    case TextStyle::Headline:
    case TextStyle::Body:
        return 13;
    case TextStyle::Callout:
        return 12;
    case TextStyle::Subheadline:
        return 11;
    case TextStyle::Caption:
    case TextStyle::Caption2:
        return 10;
    }
    // Reached just for a value outside the enum. The switch has no default, so a compiler can warn
    // when a new style lacks a case.
    return 13;
}

QFont font(TextStyle style)
{
    // Headline and Body are both 13 pixels, so the weight is what tells them apart.
    return systemFont(textSize(style), style == TextStyle::Headline ? QFont::Bold : QFont::Normal);
}

QPalette palette()
{
    // The window colour comes first because the text, bevel and disabled colours are flattened
    // onto it. The palette takes a single colour here, so the gradient's top end stands in for the
    // whole background.
    const QColor window = blended(white(0.03), backgroundTop());
    const QColor base = backgroundBottom();
    const QColor button = blended(white(0.09), backgroundTop());
    const QColor text = blended(primaryLabel(), window);
    const QColor dimmed = blended(tertiaryLabel(), window);

    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, blended(white(0.04), base));
    p.setColor(QPalette::ToolTipBase, blended(white(0.12), backgroundTop()));
    p.setColor(QPalette::ToolTipText, text);
    // Placeholder text sits inside input fields, so it is flattened onto the base and not the
    // window.
    p.setColor(QPalette::PlaceholderText, blended(secondaryLabel(), base));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, systemRed());
    p.setColor(QPalette::Light, blended(white(0.16), window));
    p.setColor(QPalette::Midlight, blended(white(0.12), window));
    p.setColor(QPalette::Mid, blended(white(0.06), window));
    p.setColor(QPalette::Dark, blended(black(0.4), window));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, accent());
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::Link, accent());
    p.setColor(QPalette::LinkVisited, waveform());

    // setColor without a group writes all the groups, Disabled included. These overrides therefore
    // have to follow the general colours above, or they would be overwritten.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, dimmed);
    p.setColor(QPalette::Disabled, QPalette::Highlight, blended(white(0.2), window));
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, dimmed);
    return p;
}

// QProxyStyle takes ownership of `base`, so the caller must not delete it.
MenuSeparatorStyle::MenuSeparatorStyle(QStyle* base) : QProxyStyle(base) {}

void MenuSeparatorStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                     const QWidget* widget) const
{
    // Fusion draws the line in a faint black, which vanishes on the dark menus.
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    // The cast gives null for another option type, and those go to the base style like ordinary
    // items do. So do separators with a text, since the line drawn below would lose their caption.
    if (element != CE_MenuItem || !item || item->menuItemType != QStyleOptionMenuItem::Separator ||
        !item->text.isEmpty()) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    const int margin = 6;
    const int y = option->rect.center().y();
    // The painter is shared with the rest of the menu, so the pen change must not leak out.
    painter->save();
    painter->setPen(QPen(white(0.18), 1));
    // QRect::right() is the last pixel inside the rectangle: an item 100 wide starting at 0 gets a
    // line from 6 to 93, the same gap on both sides.
    painter->drawLine(option->rect.left() + margin, y, option->rect.right() - margin, y);
    painter->restore();
}

QPalette filledButton(QPalette palette, const QColor& fill, const QColor& text)
{
    // The groups are written one by one so that Disabled keeps its old colours until it gets its
    // own below.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Button, fill);
        palette.setColor(group, QPalette::ButtonText, text);
    }
    // Opaque: the style derives its shades from the colour and drops its alpha.
    const QColor under = palette.color(QPalette::Disabled, QPalette::Window);
    // A fill channel of 1.0 over a window channel of 0.1 becomes 0.35 + 0.1 × 0.65 = 0.415.
    const QColor dimmedFill = blended(withOpacity(fill, 0.35), under);
    palette.setColor(QPalette::Disabled, QPalette::Button, dimmedFill);
    // The label is flattened onto the dimmed fill, because that is what lies behind it; this is
    // why the fill is worked out first.
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, blended(withOpacity(text, 0.5), dimmedFill));
    return palette;
}

void apply(QApplication& app)
{
    // If Fusion cannot be created, the app keeps its current style but still gets the palette and
    // font. On success the application owns the new style, which in turn owns Fusion.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        app.setStyle(new MenuSeparatorStyle(fusion));
    // Set after the style, so that these colours have the last word over the style's standard
    // palette.
    app.setPalette(palette());
    app.setFont(font(TextStyle::Body));
}

} // namespace Theme
