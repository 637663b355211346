#pragma once

#include <QString>

// Formats like the C library's printf in the "C" locale (a point before decimals,
// whatever the user's locale). QString::asprintf rounds a value that lies exactly
// halfway (80.25 with "%.1f", 90.5 with "%.0f") upwards, where printf rounds it to
// even ("80.2", "90"); texts given as printf formats use this so they read as
// printf prints them. Any thread except the real-time one (it allocates).
QString printfText(const char* format, ...) __attribute__((format(printf, 1, 2)));
