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
        {QStringLiteral("waveform"),
         R"(<g stroke="currentColor" stroke-width="2" stroke-linecap="round">
              <path d="M3 10.5v3M6.5 7v10M10 3.5v17M13.5 8v8M17 5.5v13M20.5 10v4"/>
            </g>)"},
    };
    return table;
}

// Draws one symbol at whatever size the icon is asked for.
class SymbolEngine : public QIconEngine
{
public:
    explicit SymbolEngine(QByteArray svg) : svg(std::move(svg)), renderer(this->svg) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        painter->save();
        if (mode == QIcon::Disabled)
            painter->setOpacity(0.4);
        renderer.render(painter, rect);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap image(size);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return image;
    }

    QIconEngine* clone() const override { return new SymbolEngine(svg); }

private:
    QByteArray svg;
    QSvgRenderer renderer;
};

} // namespace

namespace SymbolImages
{

bool contains(const QString& symbolName)
{
    return outlines().contains(symbolName);
}

QIcon icon(const QString& symbolName, const QColor& tint)
{
    const auto found = outlines().constFind(symbolName);
    if (found == outlines().constEnd())
        return {};
    QByteArray svg =
        R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24">)" +
        found.value() + "</svg>";
    svg.replace("currentColor", tint.name(QColor::HexRgb).toLatin1());
    return QIcon(new SymbolEngine(std::move(svg)));
}

} // namespace SymbolImages
