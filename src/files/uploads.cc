// Start-up sweep of uploads' temporary files. A crash or a power cut between
// creating one and renaming it leaves it behind; nothing else removes it.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/path.h"
#include "files/fs.h"
#include "files/path.h"
#include "files/uploads.h"

namespace pelrin::files {

int64_t FS::SweepUploads(std::string_view share) const {
    if (share.empty() || share == "." || share == ".." || share.find_first_of("/\\") != std::string_view::npos ||
        share.find('\0') != std::string_view::npos)
        return 0;
    const std::string root = base::cleanPath(Root.empty() ? std::string(share) : Root + "/" + std::string(share));
    int64_t removed = 0;
    // Folders still to read, each open; O_NOFOLLOW below keeps the walk in
    // the share's own folders.
    std::vector<UniqueFd> todo;
    todo.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (!todo.empty()) {
        UniqueFd dir = std::move(todo.back());
        todo.pop_back();
        if (!dir) continue;
        const int dup = ::dup(dir.get());
        if (dup < 0) continue;
        DIR* d = fdopendir(dup);
        if (!d) {
            ::close(dup);
            continue;
        }
        std::unique_ptr<DIR, int (*)(DIR*)> guard(d, closedir);
        while (const dirent* de = readdir(d)) {
            const std::string_view name = de->d_name;
            if (name == "." || name == "..") continue;
            struct stat st{};
            if (fstatat(dir.get(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                todo.emplace_back(openat(dir.get(), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            } else if (S_ISREG(st.st_mode) && detail::isUploadTemp(name) && unlinkat(dir.get(), de->d_name, 0) == 0) {
                ++removed;
            }
        }
    }
    return removed;
}

}  // namespace pelrin::files
