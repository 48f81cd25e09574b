#pragma once
// Atomic state files: a file that counts as written has reached the disk.
//
// writeStateFile writes "<path>.tmp" with mode 0600, fsyncs it, renames it
// over <path> and fsyncs the folder, so a power cut leaves either the old
// or the new content, never an empty or half-written file.

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelrin::base {

// dirMode is used for missing parent folders of path.
Status writeStateFile(const std::string& path, std::string_view data, unsigned dirMode = 0700);

// Writes a whole file in place (created or truncated) with the given mode.
// With sync the content and the folder entry are flushed to disk before it
// counts as written. Not atomic: state files use writeStateFile.
Status writeFile(const std::string& path, std::string_view data, unsigned mode, bool sync = false);

// The whole content of a file. A missing file gives an Error with errno ENOENT.
Result<std::string> readFile(const std::string& path);

// mkdir -p with the given mode for every folder it creates.
Status makeDirs(const std::string& path, unsigned mode);

// Folder part of a path ("a/b" -> "a", "b" -> ".", "/b" -> "/").
std::string dirName(std::string_view path);
// Joins two path parts with exactly one slash between them.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace pelrin::base
