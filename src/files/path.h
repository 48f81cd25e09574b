#pragma once
// Lexical path helpers of the share file store.

#include <string>
#include <string_view>

namespace pelrin::files::detail {

// The shortest equivalent of a slash-separated path by lexical processing:
// repeated slashes collapsed, "." dropped, ".." removing the element before
// it (never above "/" for an absolute path). "" gives ".".
std::string cleanPath(std::string_view p);

// cleanPath("/" + p) without its leading "/": a path inside some folder that
// can never climb above it ("" for the folder itself).
std::string cleanRel(std::string_view p);

// The folder part and the last element of a cleaned relative path.
std::string parentOf(std::string_view rel);
std::string baseOf(std::string_view rel);
// a + "/" + b, where an empty a is the folder itself.
std::string joinRel(std::string_view a, std::string_view b);

}  // namespace pelrin::files::detail
