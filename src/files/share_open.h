#pragma once
// Opening a share's folder for one operation, and the store's error texts,
// for the parts of the store that work beneath a share by descriptor.

#include <string>
#include <string_view>

#include "base/error.h"
#include "files/fs.h"

namespace pelrin::files::detail {

// "path outside share" (of kind Outside) and the store's other failures.
base::Error outside();
base::Error sysError(std::string_view op, std::string_view path, int e);

struct OpenedShare {
    std::string root;  // Root/share, cleaned
    UniqueFd fd;       // O_PATH of the share's real folder
};

// Refuses a bad share name ("", ".", "..", "/", "\", NUL) with "path
// outside share"; otherwise opens the share folder (following a link that
// is the share folder itself, as the store does everywhere).
base::Result<OpenedShare> openShareFolder(const FS& fs, std::string_view share);

}  // namespace pelrin::files::detail
