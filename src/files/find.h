#pragma once
// Finding items by name within a folder and its subfolders.
//
// The walk is the one of ShareStats: depth first, names in lexical order,
// links never followed, and at most limit entries visited (the folder itself
// included), so a search costs no more than the share totals do. Hidden
// names (the trash, temporary uploads) are neither matched nor entered.
// Matches are handed over as they are found.
//
// Thread safety: as FS.

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "files/fs.h"

namespace pelrin::files {

struct FindTotals {
    int64_t Visited = 0;
    bool Truncated = false;  // the limit ended the walk before it was complete
};

// Calls emit for every entry below share/rel whose name contains query,
// without regard to letter case; emit returns false to end the walk.
// "folder not found" for a folder that does not open, "path outside share".
base::Result<FindTotals> Find(const FS& fs, std::string_view share, std::string_view rel, std::string_view query,
                              int64_t limit, const std::function<bool(const Entry&)>& emit);

}  // namespace pelrin::files
