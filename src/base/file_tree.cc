/*
 * Looks up files and folders in one sorted map of full names.
 */
#include "base/file_tree.h"

namespace pelrin::base {

std::optional<std::string_view> FileTree::file(std::string_view name) const {
    auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

bool FileTree::isDir(std::string_view name) const {
    if (name.empty() || name == ".") return !files_.empty();
    std::string prefix(name);
    prefix += '/';
    // If any name starts with "assets/", the first one not below it does; the slash keeps
    // "assets2/a.js" out.
    auto it = files_.lower_bound(prefix);
    return it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace pelrin::base
