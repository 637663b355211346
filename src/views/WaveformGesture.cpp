/*
 * Turns pointer, wheel and pinch events into seek, pan, marker, passage and zoom callbacks.
 * press() picks one target and records the starting values, drag() measures from those values
 * rather than from the previous event, and release() commits or finishes and clears the target.
 * Positions are mapped through a geometry built anew from the current zoom and leftNow(), so a
 * view that moves during the gesture is taken into account.
 */
#include "views/WaveformGesture.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{

double waveformAreaHeight(double height)
{
    return std::max(height - WaveformGeometry::stripHeight, 0.0);
}

} // namespace

bool WaveformGesture::setZoom(double value)
{
    const bool crossed = (value > 1) != (zoomValue > 1);
    zoomValue = value;
    return crossed;
}

WaveformGeometry WaveformGesture::geometry(double width) const
{
    return {duration, zoomValue, leftNow(), width};
}

void WaveformGesture::press(QPointF at, QSizeF size, Qt::KeyboardModifiers modifiers)
{
    const double width = size.width();
    const double height = size.height();
    // Negated comparisons also refuse a NaN duration or width.
    if (!(duration > 0) || !(width > 0))
        return;

    const WaveformGeometry g = geometry(width);
    downX = at.x();
    draggedValue = false;
    // A marker outside the view has no grip to take.
    const auto gripDistance = [&](double seconds) {
        return g.visible(seconds) ? std::abs(downX - g.gripCentre(seconds))
                                  : std::numeric_limits<double>::infinity();
    };
    const double toStart = gripDistance(start);
    const double toEnd = gripDistance(end);
    anchorTime = g.fractionAt(downX) * duration;
    const double playhead = playheadNow();
    const double areaHeight = waveformAreaHeight(height);

    // The order of the cases is the priority. The strip comes first, so modifier keys have no
    // effect there; after it a pan or passage key beats a marker grip.
    if (at.y() >= height - WaveformGeometry::stripHeight) {
        const auto handle = g.scrubHandle(playhead, height);
        if (!handle || !handle->adjusted(-handleSlop, -handleSlop, handleSlop, handleSlop).contains(at)) {
            // Beside the handle the strip is dead: nothing until the next press.
            targetValue = DragTarget::none;
            return;
        }
        targetValue = DragTarget::seek;
    } else if (zoomValue > 1 && panKey(modifiers)) {
        // At zoom 1 there is nothing to pan, so the pan key falls through to the cases below.
        targetValue = DragTarget::pan;
    } else if (passageKey(modifiers)) {
        targetValue = DragTarget::marquee;
    } else if (at.y() <= gripBand && std::min(toStart, toEnd) <= gripReach) {
        // Equal distances take the start marker.
        targetValue = toStart <= toEnd ? DragTarget::start : DragTarget::end;
    } else if (zoomValue > 1 && areaHeight / 2 < at.y() && at.y() < areaHeight) {
        targetValue = DragTarget::panOrSeek;
    } else {
        targetValue = DragTarget::marquee;
    }

    // With the playhead at x 300 and the press at 305 the offset is -5, and a pointer at 405 later
    // seeks to x 400.
    if (targetValue == DragTarget::seek) {
        // Unclamped, so the playhead keeps its distance to the pointer while scrubbing.
        gripOffset = width * (playhead / duration - g.left) * zoomValue - downX;
        previewSeek(playhead / duration);
    }
    initialTime = targetValue == DragTarget::start ? start : end;
    // Solves left = (1 - 1 / zoom) * scroll for the scroll: at zoom 4 and left 0.3 it is 0.3 /
    // 0.75 = 0.4. At zoom 1 the divisor would be zero.
    initialScroll = zoomValue > 1 ? g.left / (1 - 1 / zoomValue) : 0;
}

double WaveformGesture::seekFraction(double x, double width) const
{
    // The offset is dropped at and beyond the edges. With an offset of -5, a pointer at the right
    // edge would otherwise stop 5 points short of the end.
    const double shifted = 0 < x && x < width ? x + gripOffset : x;
    return geometry(width).fractionAt(shifted);
}

void WaveformGesture::drag(QPointF at, QSizeF size)
{
    const double width = size.width();
    if (!(duration > 0) || !(width > 0))
        return;
    const double dx = at.x() - downX;
    const double visibleShare = 1 / std::max(zoomValue, 1.0);
    // Stays set until the next press, so moving back to the starting point does not turn a drag
    // into a click.
    if (std::abs(dx) >= dragThreshold)
        draggedValue = true;

    switch (targetValue) {
    case DragTarget::none:
        break;
    case DragTarget::seek:
        previewSeek(seekFraction(at.x(), width));
        break;
    case DragTarget::start:
    case DragTarget::end: {
        // Markers follow from the first point of movement: a fine adjustment must not
        // have to overcome a threshold.
        const double fraction = std::clamp(initialTime / duration + dx / width * visibleShare, 0.0, 1.0);
        (targetValue == DragTarget::start ? onStart : onEnd)(fraction);
        break;
    }
    case DragTarget::marquee:
        if (draggedValue) {
            // The anchor is a song time fixed at the press, while this end follows the view as it
            // is now.
            const double t = geometry(width).fractionAt(at.x()) * duration;
            onMarquee(std::min(t, anchorTime), std::max(t, anchorTime));
        }
        break;
    case DragTarget::pan:
    case DragTarget::panOrSeek:
        // A share of 1 would make the divisor below zero. At zoom 2, 80 of 800 points to the right
        // lower the scroll by 0.1 * 0.5 / 0.5 = 0.1.
        if (visibleShare < 1 && draggedValue) {
            // Dragging to the right brings earlier music into view.
            const double scroll = initialScroll - dx / width * visibleShare / (1 - visibleShare);
            onPan(std::clamp(scroll, 0.0, 1.0));
        }
        break;
    }
}

void WaveformGesture::release(QPointF at, QSizeF size)
{
    const double width = size.width();
    if (duration > 0 && width > 0) {
        if (targetValue == DragTarget::seek) {
            // A click on the handle without movement commits the playhead where it is.
            commitSeek(seekFraction(at.x(), width));
        } else if (draggedValue || std::abs(at.x() - downX) >= dragThreshold) {
            // Repeats the last position as a drag, so movement that arrives with the release
            // itself still counts.
            drag(at, size);
        } else if (targetValue == DragTarget::marquee || targetValue == DragTarget::panOrSeek) {
            // A still click on a marker grip or with the pan key matches no branch and reports
            // nothing.
            commitSeek(geometry(width).fractionAt(at.x()));
        }
    }
    targetValue = DragTarget::none;
}

bool WaveformGesture::wheel(Wheel delta, Qt::KeyboardModifiers modifiers, QSizeF size)
{
    const double width = size.width();
    if (duration > 0 && zoomKey(modifiers)) {
        const double dy = delta.precise ? delta.y : delta.y * lineZoomScale;
        // A zero vertical delta is still consumed. One notch zooms by exp(1 * 10 * 0.01), about
        // 1.105, and a notch back multiplies by the inverse.
        if (dy != 0)
            onZoom(std::exp(dy * zoomPerPoint));
        return true;
    }
    if (zoomValue > 1 && duration > 0 && width > 0 && std::abs(delta.x) > std::abs(delta.y)) {
        const double dx = delta.precise ? delta.x : delta.x * linePanScale;
        const double span = 1 - 1 / zoomValue;
        const double newLeft = std::clamp(leftNow() - dx / width / zoomValue, 0.0, span);
        onPan(newLeft / span);
        return true;
    }
    return false;
}

void WaveformGesture::magnify(double magnification)
{
    // std::clamp would let NaN through, so it is refused here. A magnification of -1 gives 0.5
    // instead of a factor of zero.
    if (duration > 0 && std::isfinite(magnification))
        onZoom(std::clamp(1 + magnification, 0.5, 2.0));
}

WaveformGesture::Cursor WaveformGesture::cursorAt(QPointF at, QSizeF size) const
{
    const double areaHeight = waveformAreaHeight(size.height());
    if (at.y() < 0 || at.y() >= areaHeight || at.x() < 0 || at.x() >= size.width())
        return Cursor::arrow;
    if (zoomValue > 1 && at.y() >= areaHeight / 2)
        return Cursor::openHand;
    return Cursor::crosshair;
}
