/*
 * Searches a folder tree by name with an explicit stack instead of recursion. Find opens the start
 * folder beneath its share, and enter() lists a folder into a sorted batch of names and pushes it
 * on the stack. The main loop takes the next name from the deepest folder, offers a match to emit
 * and enters subfolders at once, which gives the depth-first order. Visited is shared by both: it
 * ends the walk and also limits how many names enter() keeps.
 */
#include "files/find.h"

#include <algorithm>
#include <queue>
#include <vector>

#include "files/path.h"
#include "files/share_dir.h"

namespace pelrin::files {

using namespace detail;

// Folders held open at once (one descriptor each).
constexpr size_t kMaxDepth = 128;

base::Result<FindTotals> Find(const FS& fs, std::string_view share, std::string_view rel, std::string_view query,
                              int64_t limit, const std::function<bool(const Entry&)>& emit) {
    auto t = target(fs, share, rel, "open");
    if (!t) return base::fail(t.error());
    ShareDir s;
    if (openShare(*t, s) != 0) return base::fail("folder not found");
    int rootFd = s.open(t->rel, O_RDONLY | O_DIRECTORY);
    if (rootFd == -kOutside) return base::fail(outside());
    if (rootFd < 0) return base::fail("folder not found");
    // An empty query is found in every name, so it matches all entries visited.
    const std::string needle = lowerName(query);

    FindTotals totals;
    totals.Visited = 1;  // the folder itself
    struct Folder {
        UniqueFd fd;
        std::string path;               // share/rel/... of this folder
        std::vector<std::string> next;  // descending: the next name in lexical order is at the back
    };
    std::vector<Folder> stack;
    // Only the smallest names a folder can still have visited before the
    // limit is reached are kept: a folder of a million files costs a bounded heap.
    auto enter = [&](int fd, std::string path) {
        // Takes over the descriptor; it closes when the folder leaves the stack.
        Folder f{UniqueFd(fd), std::move(path), {}};
        // With a limit of 10 and 4 visited, at most 6 names of this folder can still be reached.
        const int64_t room = limit - totals.Visited;
        // The largest name kept is on top, ready to be dropped for a smaller one. With room for 2,
        // the names c, a, b leave a and b; next becomes b, a and is taken from the back.
        std::priority_queue<std::string> keep;
        bool more = false;
        (void)forEachEntry(f.fd.get(), [&](std::string_view name, unsigned char) {
            if (name.front() == '.') return;
            if (static_cast<int64_t>(keep.size()) < room) {
                keep.emplace(name);
            } else {
                more = true;
                if (!keep.empty() && name < keep.top()) {
                    keep.pop();
                    keep.emplace(name);
                }
            }
        });
        if (more) totals.Truncated = true;
        f.next.reserve(keep.size());
        while (!keep.empty()) {
            f.next.push_back(keep.top());
            keep.pop();
        }
        stack.push_back(std::move(f));
    };
    enter(rootFd, t->rel.empty() ? std::string(share) : std::string(share) + "/" + t->rel);
    while (!stack.empty()) {
        if (stack.back().next.empty()) {
            stack.pop_back();
            continue;
        }
        Folder& f = stack.back();
        const std::string name = std::move(f.next.back());
        f.next.pop_back();
        // A name was still waiting, so the walk is incomplete.
        if (totals.Visited >= limit) {
            totals.Truncated = true;
            break;
        }
        ++totals.Visited;
        struct stat st{};
        // An entry that vanished since the listing is skipped but has used up one visit.
        if (fstatat(f.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string path = f.path + "/" + name;
        if (lowerName(name).find(needle) != std::string::npos) {
            Entry e;
            e.Name = name;
            e.Path = path;
            e.Dir = S_ISDIR(st.st_mode);
            e.Size = e.Dir ? 0 : static_cast<int64_t>(st.st_size);
            e.Modified = mtimeOf(st);
            e.Kind = e.Dir ? "folder" : kindOf(name);
            e.Items = e.Dir ? countEntries(f.fd.get(), name) : 0;
            // Ending the walk this way does not set Truncated.
            if (!emit(e)) break;
        }
        // A folder this deep can still be reported as a match; only its contents are left out.
        if (S_ISDIR(st.st_mode) && stack.size() >= kMaxDepth) {
            totals.Truncated = true;
        } else if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW: a folder swapped for a link meanwhile is passed over.
            int fd = openat(f.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // enter() may reallocate the stack, so f must not be used after this call.
            if (fd >= 0) enter(fd, path);
        }
    }
    return totals;
}

}  // namespace pelrin::files
