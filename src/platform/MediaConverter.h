#pragma once

#include <QString>
#include <optional>

// Where the audio converter (ffmpeg) is found: the copy shipped in the Tools folder
// first, then the system's /usr/bin/ffmpeg. Only an executable file counts.
namespace MediaConverter
{

// Any thread; looks at the file system on every call (nothing is cached, so a tool
// installed or removed while the program runs is seen at its next use).
std::optional<QString> executable();

// Redirects the system fallback (tests only; main thread, before any use). An empty
// text restores /usr/bin/ffmpeg.
void setSystemPath(const QString& path);

} // namespace MediaConverter
