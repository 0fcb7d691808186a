// Whole-file reads and crash-safe writes, and private folders for state.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace vintrel::base {

// Replaces the file at path with data so that readers see either the old or
// the new content, never a mix: the bytes go to a unique ".tmp" sibling with
// the given mode, are synced, renamed over path, and the folder is synced.
// Missing parent folders are created with mode 0700. On failure the
// temporary file is removed and the old file is left as it was.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Writes path whole like writeFileAtomic, but only when there is no file
// there yet: false (and nothing changed) when one exists. Of creators
// racing for the same path exactly one gets true.
Result<bool> createFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// The whole file. A missing file fails with an error that is ErrNotFound.
Result<std::string> readFile(const std::string& path);

// True when path names an existing file or folder (links followed).
bool fileExists(const std::string& path);

// Removes a file; a file that is already gone is no failure.
Status removeFile(const std::string& path);

// Creates the folder and its missing parents (mode 0700). The folder itself
// must be a real folder (not a symbolic link) owned by this process's
// effective user; permission bits beyond mode are taken away.
Status ensurePrivateDir(const std::string& path, mode_t mode = 0700);

// Creates the folder and its missing parents with mode, leaving existing
// ones as they are.
Status makeDirs(const std::string& path, mode_t mode = 0700);

// Appends one line to a log that people read (update.log): the local time
// now in RFC 3339 with seconds, a blank and msg, whose line breaks are
// written as \n and other control characters as \xNN. The file is created
// 0600 when missing; a line that can't be written is dropped.
void appendLogLine(const std::string& path, std::string_view msg, SysTime now);

}  // namespace vintrel::base
