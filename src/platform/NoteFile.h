#pragma once

#include <QString>

// Replaces the small text file at `path` whole: the text goes into `path` + ".tmp",
// which is then renamed over it, so a reader polling the file never sees half a text.
// A failure leaves the previous text in place and is not reported: the file is a
// progress note, and the next note replaces it anyway.
// Any thread; blocks on the file system.
void writeNoteFile(const QString& path, const QString& text);
