#pragma once
// Moving and copying items within a share and across shares.
//
// Every path is resolved beneath its own share like the rest of the store.
// Nothing is ever overwritten: a taken name is refused before anything
// changes and again, atomically, when the item is put in place. A move
// within one file system is a single RENAME_NOREPLACE; across file systems
// (and for every copy) the item is copied under a hidden ".copy-<random>"
// name in the target folder, the target file system is flushed, the copy is
// renamed into place, and only then is a moved source removed, so a power
// cut leaves the source or a complete copy, never neither. Memory stays
// bounded whatever the size: data moves through copy_file_range (or a 1 MiB
// buffer) and a tree is walked holding one or two descriptors per level.
//
// Thread safety: free functions of a stateless FS; Progress is shared with
// readers through atomics.
//
// Errors: "a file with that name already exists", "cannot move a folder into
// itself", "cannot copy a folder into itself", "folder not found",
// "file not found", "path outside share", "stopped",
// "folders nested too deeply (more than 128 levels)", and the system's.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/fs.h"

namespace pelrin::files {

// How far a transfer has come; written by the transfer, read by anyone.
struct Progress {
    std::atomic<int64_t> Files{0};
    std::atomic<int64_t> Bytes{0};
    std::atomic<int64_t> TotalFiles{0};
    std::atomic<int64_t> TotalBytes{0};
    std::atomic<bool> Stop{false};  // set to end the transfer early ("stopped")
};

// One end of a transfer: a share and a cleaned path inside it.
struct Location {
    std::string Share;
    std::string Rel;
};

// The checks a transfer makes before it changes anything: the source exists
// (a link out of its share is refused), the target folder exists, a folder
// does not go into itself, and the name is free in the target folder.
base::Status CheckTransfer(const FS& fs, const Location& from, const Location& toFolder, bool move);

// Moves or copies from into toFolder under its own name; returns the new
// path (share/folders/name). Adds the item's files and bytes to the totals
// of progress as it starts and its progress as it goes.
base::Result<std::string> Transfer(const FS& fs, const Location& from, const Location& toFolder, bool move,
                                   Progress& progress);

}  // namespace pelrin::files
