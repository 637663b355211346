/*
 * Turns a symbol name and a colour into an icon drawn from SVG text. icon() looks up the outline,
 * wraps it in a complete SVG document, writes the tint into it and hands the result to an icon
 * engine. The engine parses that text once when it is built and renders it again for each size
 * requested, so nothing is scaled up from a bitmap. The outline table is the only shared state and
 * stays constant after its first use; a tint belongs to one icon and never alters the table.
 */
#include "platform/SymbolImages.h"

#include <QByteArray>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QSvgRenderer>

namespace
{

// 24 × 24 outlines; "currentColor" is replaced by the tint before drawing.
const QHash<QString, QByteArray>& outlines()
{
    // Built on the first call. Each value is a fragment without an <svg> root, which icon() adds.
    // Colours must be spelled "currentColor" to follow the tint; a fixed one, such as the "#fff"
    // highlight in "guitars.fill", stays as it is. SVG fills shapes in black by default, so bent
    // or curved open lines need fill="none". A stroke reaches half its width past its path and
    // needs room for that: the ring of "ellipsis.circle", radius 9.5 about 12 and 1.7 wide, ends
    // at 12 + 9.5 + 0.85 = 22.35, inside the 24 units.
    static const QHash<QString, QByteArray> table = {
        {QStringLiteral("music.mic"),
         R"(<rect x="8.5" y="2" width="7" height="12" rx="3.5" fill="currentColor"/>
            <path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21.5M8 21.5h8" fill="none" stroke="currentColor"
                  stroke-width="1.8" stroke-linecap="round"/>)"},
        {QStringLiteral("speaker.wave.3.fill"),
         R"(<path d="M2.5 9h3.5l5-4.5v15l-5-4.5H2.5z" fill="currentColor"/>
            <path d="M14 9.5a3.5 3.5 0 0 1 0 5M16.5 7a7 7 0 0 1 0 10M19 4.5a10.5 10.5 0 0 1 0 15" fill="none"
                  stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>)"},
        {QStringLiteral("circle.hexagongrid.fill"),
         R"(<path fill="currentColor" fill-rule="evenodd" d="M12 1.5a10.5 10.5 0 1 0 0.01 0Z
            M13.91 13.10 L12.00 14.20 L10.09 13.10 L10.09 10.90 L12.00 9.80 L13.91 10.90 Z
            M19.11 13.10 L17.20 14.20 L15.29 13.10 L15.29 10.90 L17.20 9.80 L19.11 10.90 Z
            M16.51 17.60 L14.60 18.70 L12.69 17.60 L12.69 15.40 L14.60 14.30 L16.51 15.40 Z
            M11.31 17.60 L9.40 18.70 L7.49 17.60 L7.49 15.40 L9.40 14.30 L11.31 15.40 Z
            M8.71 13.10 L6.80 14.20 L4.89 13.10 L4.89 10.90 L6.80 9.80 L8.71 10.90 Z
            M11.31 8.60 L9.40 9.70 L7.49 8.60 L7.49 6.40 L9.40 5.30 L11.31 6.40 Z
            M16.51 8.60 L14.60 9.70 L12.69 8.60 L12.69 6.40 L14.60 5.30 L16.51 6.40 Z"/>)"},
        {QStringLiteral("guitars.fill"),
         R"(<g fill="currentColor">
              <circle cx="8" cy="17" r="5"/><circle cx="11" cy="12.5" r="3.5"/>
              <path d="M11.2 11.4l7.6-7.6 1.4 1.4-7.6 7.6z"/><path d="M18 2.5l3.5 3.5-1.8 1.8-3.5-3.5z"/>
            </g>
            <circle cx="8.5" cy="16" r="1.4" fill="#fff" fill-opacity="0.6"/>)"},
        {QStringLiteral("pianokeys"),
         R"(<path fill="currentColor" fill-rule="evenodd" d="M3 4h18a1 1 0 0 1 1 1v14a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1Z
            M3.6 5.6v12.8h3.6V14H6V5.6Z M8.8 14v4.4h2.4V14Z M12.8 14v4.4h2.4V14Z M16.8 14v4.4h3.6V5.6H18V14Z
            M7.6 5.6V12.4h1.6V5.6Z M10.8 5.6v6.8h2.4V5.6Z M14.8 5.6v6.8h1.6V5.6Z"/>)"},
        // Transport.
        {QStringLiteral("play.fill"),
         R"(<path d="M7 3.8v16.4a1 1 0 0 0 1.5 .86l13-8.2a1 1 0 0 0 0-1.72l-13-8.2A1 1 0 0 0 7 3.8Z"
            fill="currentColor"/>)"},
        {QStringLiteral("pause.fill"),
         R"(<rect x="5" y="3.5" width="5" height="17" rx="1.2" fill="currentColor"/>
            <rect x="14" y="3.5" width="5" height="17" rx="1.2" fill="currentColor"/>)"},
        {QStringLiteral("stop.fill"),
         R"(<rect x="4.5" y="4.5" width="15" height="15" rx="2.5" fill="currentColor"/>)"},
        {QStringLiteral("backward.end.fill"),
         R"(<rect x="4" y="4" width="3" height="16" rx="1" fill="currentColor"/>
            <path d="M20 4.9v14.2a.9.9 0 0 1-1.4.75L8.6 12.75a.9.9 0 0 1 0-1.5L18.6 4.15A.9.9 0 0 1 20 4.9Z"
                  fill="currentColor"/>)"},
        {QStringLiteral("repeat"),
         R"(<path d="M4 11V9.5A3 3 0 0 1 7 6.5h12M20 13v1.5a3 3 0 0 1-3 3H5" fill="none" stroke="currentColor"
                  stroke-width="2" stroke-linecap="round"/>
            <path d="M16 3l4 3.5-4 3.5zM8 14l-4 3.5 4 3.5z" fill="currentColor"/>)"},
        // Zoom and view.
        {QStringLiteral("plus.magnifyingglass"),
         R"(<circle cx="10" cy="10" r="6.5" fill="none" stroke="currentColor" stroke-width="2"/>
            <path d="M15 15l5.5 5.5M10 7v6M7 10h6" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>)"},
        {QStringLiteral("minus.magnifyingglass"),
         R"(<circle cx="10" cy="10" r="6.5" fill="none" stroke="currentColor" stroke-width="2"/>
            <path d="M15 15l5.5 5.5M7 10h6" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>)"},
        {QStringLiteral("arrow.left.and.right"),
         R"(<path d="M5 12h14" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>
            <path d="M2 12l5-4.5v9zM22 12l-5-4.5v9z" fill="currentColor"/>)"},
        {QStringLiteral("selection.pin.in.out"),
         R"(<rect x="3" y="6" width="18" height="12" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.6"
                  stroke-dasharray="3 2"/>
            <circle cx="3" cy="6" r="2.2" fill="currentColor"/><circle cx="21" cy="18" r="2.2" fill="currentColor"/>)"},
        // Mixing.
        {QStringLiteral("speaker.wave.2.fill"),
         R"(<path d="M2.5 9h3.5l5-4.5v15l-5-4.5H2.5z" fill="currentColor"/>
            <path d="M14 9.5a3.5 3.5 0 0 1 0 5M16.5 7a7 7 0 0 1 0 10" fill="none" stroke="currentColor"
                  stroke-width="1.6" stroke-linecap="round"/>)"},
        {QStringLiteral("speaker.slash.fill"),
         R"(<path d="M4.5 9h3.5l5-4.5v15l-5-4.5H4.5z" fill="currentColor"/>
            <path d="M3 3l18 18" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>)"},
        {QStringLiteral("slider.horizontal.3"),
         R"(<path d="M3 6h18M3 12h18M3 18h18" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>
            <circle cx="8" cy="6" r="2.4" fill="currentColor"/><circle cx="16" cy="12" r="2.4" fill="currentColor"/>
            <circle cx="10" cy="18" r="2.4" fill="currentColor"/>)"},
        {QStringLiteral("slider.vertical.3"),
         R"(<path d="M6 3v18M12 3v18M18 3v18" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/>
            <circle cx="6" cy="15" r="2.4" fill="currentColor"/><circle cx="12" cy="8" r="2.4" fill="currentColor"/>
            <circle cx="18" cy="13" r="2.4" fill="currentColor"/>)"},
        // Practice.
        {QStringLiteral("metronome"),
         R"(<path d="M9.5 3h5l4.5 17.5H5z" fill="none" stroke="currentColor" stroke-width="1.8"
                  stroke-linejoin="round"/>
            <path d="M6.5 16h11M12 15.5L17 6" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/>)"},
        {QStringLiteral("tuningfork"),
         R"(<path d="M8 2.5v8a4 4 0 0 0 8 0v-8" fill="none" stroke="currentColor" stroke-width="2"
                  stroke-linecap="round"/>
            <path d="M12 14.5v7" stroke="currentColor" stroke-width="2.4" stroke-linecap="round"/>)"},
        {QStringLiteral("music.note"),
         R"(<path d="M10 17.5V4.5l9-2v3.5l-9 2" fill="none" stroke="currentColor" stroke-width="1.8"
                  stroke-linejoin="round"/>
            <ellipse cx="7" cy="17.5" rx="3.5" ry="2.8" fill="currentColor"/>)"},
        {QStringLiteral("wand.and.stars"),
         R"(<path d="M4 20L15 9" stroke="currentColor" stroke-width="2.2" stroke-linecap="round"/>
            <path d="M17 2l.9 2.1L20 5l-2.1.9L17 8l-.9-2.1L14 5l2.1-.9zM20.5 10l.5 1.2 1.2.5-1.2.5-.5 1.3-.5-1.3-1.2-.5 1.2-.5z
                     M9.5 3l.5 1.2 1.2.5-1.2.5-.5 1.3-.5-1.3-1.2-.5 1.2-.5z" fill="currentColor"/>)"},
        // Files and windows.
        {QStringLiteral("folder"),
         R"(<path d="M2.5 6.5A1.5 1.5 0 0 1 4 5h5l2 2.5h9A1.5 1.5 0 0 1 21.5 9v9.5A1.5 1.5 0 0 1 20 20H4a1.5 1.5 0 0 1-1.5-1.5z"
                  fill="none" stroke="currentColor" stroke-width="1.7" stroke-linejoin="round"/>)"},
        {QStringLiteral("square.and.arrow.up"),
         R"(<path d="M8.5 9.5H6a1 1 0 0 0-1 1V20a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1v-9.5a1 1 0 0 0-1-1h-2.5M12 15V3"
                  fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round"/>
            <path d="M12 1.5l4 4.5H8z" fill="currentColor"/>)"},
        {QStringLiteral("square.stack.3d.up"),
         R"(<g fill="none" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round">
              <path d="M12 3l8.5 4.5L12 12 3.5 7.5z"/><path d="M3.5 12L12 16.5 20.5 12"/>
              <path d="M3.5 16.5L12 21l8.5-4.5"/>
            </g>)"},
        {QStringLiteral("play.rectangle"),
         R"(<rect x="2.5" y="5" width="19" height="14" rx="3" fill="none" stroke="currentColor" stroke-width="1.7"/>
            <path d="M10 9v6l5-3z" fill="currentColor"/>)"},
        {QStringLiteral("arrow.down.circle"),
         R"(<circle cx="12" cy="12" r="9.5" fill="none" stroke="currentColor" stroke-width="1.7"/>
            <path d="M12 6.5v10M7.5 12.5L12 17l4.5-4.5" fill="none" stroke="currentColor" stroke-width="1.8"
                  stroke-linecap="round" stroke-linejoin="round"/>)"},
        {QStringLiteral("clock.arrow.circlepath"),
         R"(<path d="M4.5 12a8 8 0 1 0 2.3-5.6" fill="none" stroke="currentColor" stroke-width="1.7"
                  stroke-linecap="round"/>
            <path d="M3 4.5l.6 5.2 5-1.4z" fill="currentColor"/>
            <path d="M12 8v4.5l3 2" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round"/>)"},
        {QStringLiteral("ellipsis.circle"),
         R"(<circle cx="12" cy="12" r="9.5" fill="none" stroke="currentColor" stroke-width="1.7"/>
            <circle cx="7.5" cy="12" r="1.5" fill="currentColor"/><circle cx="12" cy="12" r="1.5" fill="currentColor"/>
            <circle cx="16.5" cy="12" r="1.5" fill="currentColor"/>)"},
        {QStringLiteral("line.3.horizontal"),
         R"(<path d="M4 6.5h16M4 12h16M4 17.5h16" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>)"},
        {QStringLiteral("xmark"),
         R"(<path d="M5.5 5.5l13 13M18.5 5.5l-13 13" stroke="currentColor" stroke-width="2.4" stroke-linecap="round"/>)"},
        {QStringLiteral("waveform"),
         R"(<g stroke="currentColor" stroke-width="2" stroke-linecap="round">
              <path d="M3 10.5v3M6.5 7v10M10 3.5v17M13.5 8v8M17 5.5v13M20.5 10v4"/>
            </g>)"},
    };
    // The same table on every call, so iterators taken through separate calls to outlines() can be
    // compared, as icon() does.
    return table;
}

// Draws one symbol at whatever size the icon is asked for.
class SymbolEngine : public QIconEngine
{
public:
    // The parameter hides the member of the same name and has been moved from by the time the
    // renderer is built, so `this->svg` is needed to parse the stored text and not an emptied one.
    explicit SymbolEngine(QByteArray svg) : svg(std::move(svg)), renderer(this->svg) {}

    // Disabled is the one mode drawn differently; active and selected icons look like normal ones.
    // The on/off state is ignored.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        // The painter belongs to the caller, so the opacity set here must not leak into what is
        // drawn next.
        painter->save();
        if (mode == QIcon::Disabled)
            painter->setOpacity(0.4);
        // Maps the 24 × 24 view box onto `rect`: at 48 × 48 each outline unit covers two pixels.
        // The renderer's default ignores the aspect ratio, so a rectangle that is not square
        // stretches the symbol.
        renderer.render(painter, rect);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap image(size);
        // A new pixmap has undefined contents; without this the area around the outline would show
        // garbage instead of the background.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        // Goes through paint() so that a pixmap and a directly painted icon dim in the same way.
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return image;
    }

    // A renderer cannot be copied, so the copy parses the text again; the bytes themselves are
    // shared by QByteArray. The caller owns the new engine.
    QIconEngine* clone() const override { return new SymbolEngine(svg); }

private:
    // Must stay declared before `renderer`: members are initialised in this order, and the
    // renderer reads this text. It is kept afterwards for clone().
    QByteArray svg;
    QSvgRenderer renderer;
};

} // namespace

namespace SymbolImages
{

bool contains(const QString& symbolName)
{
    // An exact, case-sensitive match, the same test icon() makes, so a name accepted here gets a
    // drawing there.
    return outlines().contains(symbolName);
}

QStringList names()
{
    QStringList all = outlines().keys();
    // QHash returns its keys in no fixed order, which can differ from one run to the next.
    all.sort();
    return all;
}

QIcon icon(const QString& symbolName, const QColor& tint)
{
    // Finds the entry without copying the outline, and without inserting one for an unknown name.
    const auto found = outlines().constFind(symbolName);
    if (found == outlines().constEnd())
        return {};
    // The view box matches the grid the outlines are drawn on. No attribute of this root tag may
    // contain '>', because the opacity step below takes the first one for the end of the tag.
    QByteArray svg =
        R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24">)" +
        found.value() + "</svg>";
    // Replaces every occurrence, so fills and strokes get the same colour. HexRgb leaves the alpha
    // out: red at alpha 128 becomes "#ff0000", and its translucency is handled next.
    svg.replace("currentColor", tint.name(QColor::HexRgb).toLatin1());
    // SVG colours carry no alpha: a translucent tint (the dimmed label colours) becomes
    // the opacity of the whole drawing.
    if (tint.alpha() < 255) {
        // The position just behind the opening <svg> tag, where the group has to begin to enclose
        // the whole outline.
        const int body = svg.indexOf('>') + 1;
        // Three decimals, with a point in any locale: alpha 128 gives 128 / 255, written as
        // "0.502".
        svg.insert(body, "<g opacity=\"" + QByteArray::number(tint.alphaF(), 'f', 3) + "\">");
        // sizeof counts the terminating null, so 7 - 1 = 6 is the length of "</svg>", and the
        // group closes right before it. The size must be read after the first insertion, which has
        // lengthened the text.
        svg.insert(svg.size() - int(sizeof("</svg>") - 1), "</g>");
    }
    // QIcon takes ownership of the engine and deletes it with the last icon sharing it.
    return QIcon(new SymbolEngine(std::move(svg)));
}

} // namespace SymbolImages
