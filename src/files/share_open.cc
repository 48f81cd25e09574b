/*
 * Turns a share's name into its cleaned path and a descriptor from which lookups beneath it start.
 */
#include "base/path.h"
#include "files/share_open.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "files/beneath.h"
#include "files/path.h"

namespace pelrin::files::detail {

base::Result<OpenedShare> openShareFolder(const FS& fs, std::string_view share) {
    // Checked before joining, because a slash or dots in the name could make the cleaned path
    // point somewhere other than directly below Root.
    if (share.empty() || share == "." || share == ".." || share.find_first_of("/\\") != std::string_view::npos ||
        share.find('\0') != std::string_view::npos)
        return base::fail(outside());
    OpenedShare s;
    s.root = base::cleanPath(fs.Root.empty() ? std::string(share) : fs.Root + "/" + std::string(share));
    s.fd.reset(::open(s.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!s.fd) return base::fail(sysError("open", s.root, errno));
    return s;
}

}  // namespace pelrin::files::detail
