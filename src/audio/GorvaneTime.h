#pragma once

#include <QString>

// The text of every time readout: minutes without an hour field, seconds and,
// with `precision`, hundredths ("62:05.50" or "62:05"). `seconds` is rounded to
// hundredths (halves away from zero) before it is cut to whole seconds, so 59.996 s
// shows as 1:00. Negative, infinite and not-a-number times show as zero.
// Pure; any thread.
QString gorvaneTime(double seconds, bool precision = true);
