#include "files/share_open.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "files/beneath.h"
#include "files/path.h"

namespace pelrin::files::detail {

base::Error outsideShare() { return base::Error("path outside share"); }

base::Error sysError(std::string_view op, std::string_view path, int errnum) {
    if (errnum == kOutside) return outsideShare();
    return base::Error::sys(fmt::format("{} {}", op, path), errnum);
}

base::Result<OpenedShare> openShareFolder(const FS& fs, std::string_view share) {
    if (share.empty() || share == "." || share == ".." || share.find_first_of("/\\") != std::string_view::npos ||
        share.find('\0') != std::string_view::npos)
        return base::fail(outsideShare());
    OpenedShare s;
    s.root = cleanPath(fs.Root.empty() ? std::string(share) : fs.Root + "/" + std::string(share));
    s.fd.reset(::open(s.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!s.fd) return base::fail(sysError("open", s.root, errno));
    return s;
}

}  // namespace pelrin::files::detail
