/*
 * Rebuilds a path from its elements, using a stack that ".." pops.
 */
#include "base/path.h"

#include <vector>

namespace pelrin::base {

std::string cleanPath(std::string_view p) {
    const bool abs = !p.empty() && p.front() == '/';
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A relative path keeps the ".." it cannot resolve: "a/../../b" gives "../b", while
            // "/a/../../b" gives "/b".
            if (!out.empty() && out.back() != "..") out.pop_back();
            else if (!abs) out.push_back(part);
            continue;
        }
        out.push_back(part);
    }
    std::string s = abs ? "/" : "";
    for (size_t k = 0; k < out.size(); ++k) {
        if (k > 0) s += '/';
        s.append(out[k]);
    }
    return s.empty() ? "." : s;
}

std::string cleanRel(std::string_view p) {
    // The added slash makes the path absolute, so leading ".." elements are dropped: "../../etc"
    // gives "etc".
    std::string s = cleanPath("/" + std::string(p));
    return s.substr(1);
}

}  // namespace pelrin::base
