#pragma once

#include <QString>

#include <functional>

// Moves the file at `from` to `to` in the same folder tree, never replacing a file
// that exists at `to`. The kernel's no-replace rename does it in one step; on file
// systems that refuse that flag (some network and FUSE mounts answer EINVAL, old
// kernels ENOSYS) the file is hard-linked to `to`, which fails when `to` exists, and
// then unlinked from `from`; where hard links are refused too, `to` is created
// exclusively, filled with a copy and synced, and `from` removed.
//
// Returns 0, or the errno of the failure (EEXIST when `to` exists); `from` is then
// left as it was. Any thread; blocks on the file system.
int moveWithoutReplacing(const QString& from, const QString& to);

// The same with the no-replace rename and the hard link replaced (tests): each takes
// the two encoded paths and returns 0 or sets errno and returns -1, as the system
// calls do.
using PathCall = std::function<int(const char* from, const char* to)>;
int moveWithoutReplacing(const QString& from, const QString& to, const PathCall& rename,
                         const PathCall& link);
