#pragma once

#include <QString>

// Where the program keeps and finds things on this computer. Each folder can be
// redirected (tests point them at temporary folders; nothing else should).
//
// Main thread only for the setters; the getters may be read from any thread once
// start-up is over.
namespace AppPaths {

// The shipped helper programs: $QM_TOOLS_DIR when set, else "Tools" beside the
// executable (build tree), else <prefix>/lib/quillmarsh/Tools.
QString toolsDirectory();

// The program's own data: the XDG data location + "/Gorvane" (recent.json,
// LocalDemucs-v1, YouTubeTools).
QString dataDirectory();

// The user's downloads folder (XDG download directory).
QString downloadsDirectory();

// Stem sets: downloadsDirectory() + "/Quillmarsh Stems".
QString stemsDirectory();

// The system's temporary folder.
QString temporaryDirectory();

// Redirections; an empty text restores the default.
void setToolsDirectory(const QString& path);
void setDataDirectory(const QString& path);
void setDownloadsDirectory(const QString& path);
void setStemsDirectory(const QString& path);

} // namespace AppPaths
