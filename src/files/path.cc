/*
 * Splits and joins share-relative paths as plain text, without touching the file system.
 */
#include "files/path.h"

namespace pelrin::files::detail {

// An item directly in the share folder has no slash, so its parent is the empty path.
std::string parentOf(std::string_view rel) {
    auto pos = rel.rfind('/');
    return pos == std::string_view::npos ? std::string() : std::string(rel.substr(0, pos));
}

std::string baseOf(std::string_view rel) {
    auto pos = rel.rfind('/');
    return std::string(pos == std::string_view::npos ? rel : rel.substr(pos + 1));
}

std::string joinRel(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    std::string s(a);
    s += '/';
    s.append(b);
    return s;
}

}  // namespace pelrin::files::detail
