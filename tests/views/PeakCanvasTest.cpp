// The peak outline: columns, the overview switch, the half-height floor.
#include "views/PeakCanvas.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

constexpr double height = 230;
constexpr double fullHeight = 0.44 * height;

std::vector<float> ramp(size_t count)
{
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i)
        values[i] = float(i) / float(count);
    return values;
}

} // namespace

TEST(PeakCanvas, ColumnsAndHeights)
{
    struct Case {
        const char* name;
        std::vector<float> peaks;
        double width, zoom, left;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"silence draws a 1-point band", {0, 0, 0, 0}, 2, 1, 0, {0.5, 0.5}},
        {"above full scale is full height", {3, 1.5}, 2, 1, 0, {float(fullHeight), float(fullHeight)}},
        {"one column per point",
         {0.5, 1, 0, 0.25},
         4,
         1,
         0,
         {float(0.5 * fullHeight), float(fullHeight), 0.5, float(0.25 * fullHeight)}},
        {"largest peak of each column",
         {0.1, 0.5, 0.2, 0.3},
         2,
         1,
         0,
         {float(0.5 * fullHeight), float(0.3 * fullHeight)}},
        {"a 0.4-point view still has one column", {0.2, 0.9}, 0.4, 1, 0, {float(0.9 * fullHeight)}},
        {"fractional width rounds up",
         {0.2, 0.9, 0.4},
         2.1,
         1,
         0,
         {float(0.2 * fullHeight), float(0.9 * fullHeight), float(0.4 * fullHeight)}},
        {"zoomed into the second half",
         {0.1, 0.2, 0.6, 0.8},
         2,
         2,
         0.5,
         {float(0.6 * fullHeight), float(0.8 * fullHeight)}},
        {"more columns than peaks repeat a peak",
         {0.5, 1},
         4,
         1,
         0,
         {float(0.5 * fullHeight), float(0.5 * fullHeight), float(fullHeight), float(fullHeight)}},
        {"negative and NaN peaks count as silence",
         {-1, std::numeric_limits<float>::quiet_NaN()},
         2,
         1,
         0,
         {0.5, 0.5}},
        {"no peaks draws nothing", {}, 4, 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto heights = PeakCanvas::halfHeights(c.peaks, {}, c.width, c.zoom, c.left, height);
        ASSERT_EQ(heights.size(), c.expected.size());
        for (size_t i = 0; i < heights.size(); ++i)
            EXPECT_FLOAT_EQ(heights[i], c.expected[i]) << "column " << i;
    }
}

TEST(PeakCanvas, OverviewTakesOverAbove64PeaksPerColumn)
{
    // 100 columns: 6400 peaks is exactly 64 per column, 6500 is more.
    const std::vector<float> overview(10, 1.0f);
    struct Case {
        size_t peaks;
        double zoom;
        bool overview;
    };
    const Case cases[] = {{6400, 1, false}, {6500, 1, true}, {12800, 2, false}, {12900, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.peaks << " x" << c.zoom);
        const auto peaks = ramp(c.peaks);
        EXPECT_EQ(PeakCanvas::usesOverview(peaks, overview, 100, c.zoom), c.overview);
        const auto heights = PeakCanvas::halfHeights(peaks, overview, 100, c.zoom, 0, height);
        // The overview here is all full-scale; the ramp starts silent.
        EXPECT_EQ(heights.front() == float(fullHeight), c.overview);
        // Without an overview the full peaks are always used.
        EXPECT_FALSE(PeakCanvas::usesOverview(peaks, {}, 100, c.zoom));
    }
    // With the waveform peaks empty nothing is drawn, whatever the overview holds.
    EXPECT_TRUE(PeakCanvas::halfHeights({}, overview, 100, 1, 0, height).empty());
}

TEST(PeakCanvas, ComposeLaysThePeaksOnTheWellAtThePixelRatio)
{
    // 40 points wide: silent columns on the left half, full-scale ones on the right.
    std::vector<float> heights(40, 0.5f);
    std::fill(heights.begin() + 20, heights.end(), float(fullHeight));
    const PeakCanvas::Look look{QColor(0, 0, 0, 89),   10, QColor(255, 255, 255, 15), 115,
                                QColor(200, 100, 250), 0.5};
    QImage dim, bright;
    PeakCanvas::compose(heights, 40, height, 2, look, dim, bright);
    ASSERT_EQ(dim.size(), QSize(80, 460));
    EXPECT_EQ(bright.devicePixelRatio(), 2);
    const auto pixel = [](const QImage& image, double x, double y) {
        return image.pixel(int(x * 2), int(y * 2));
    };
    const QRgb well = qRgba(0, 0, 0, 89);
    // Silence: a 1-point band on the centre (115 ± 0.5 points), the well elsewhere.
    EXPECT_EQ(pixel(bright, 5, 114.5), qPremultiply(qRgb(200, 100, 250)));
    EXPECT_EQ(pixel(bright, 5, 113), well);
    EXPECT_EQ(pixel(dim, 5, 113), well);
    // Full scale: filled to 101.2 points above the centre; dim is half the peaks'
    // strength over the well, bright is the peaks' colour.
    EXPECT_EQ(pixel(bright, 30, 20), qRgb(200, 100, 250));
    EXPECT_EQ(pixel(dim, 30, 20), qRgba(100, 50, 125, 172));
    EXPECT_EQ(pixel(bright, 30, 12), well);
    // The rounded corners are cut away, and the centre line shows under the silence.
    EXPECT_EQ(qAlpha(pixel(dim, 0, 0)), 0);
    EXPECT_EQ(qAlpha(pixel(dim, 39.5, 229.5)), 0);
    EXPECT_EQ(pixel(dim, 10, 0), well);
    EXPECT_GT(qAlpha(pixel(dim, 2, 115.2)), 89);
    // A second compose at the same size reuses the buffers.
    const uchar* buffer = dim.constBits();
    PeakCanvas::compose(heights, 40, height, 2, look, dim, bright);
    EXPECT_EQ(dim.constBits(), buffer);
}
