#pragma once
// Lexical path cleaning, the one form every module compares and confines
// paths in. Nothing here touches the file system: links are not followed,
// so a cleaned path is a name to resolve, never proof of where it leads.

#include <string>
#include <string_view>

namespace pelrin::base {

// The shortest equivalent of a slash-separated path by lexical processing:
// repeated slashes collapsed, "." dropped, ".." removing the element before
// it (never above "/" for an absolute path). "" gives ".".
std::string cleanPath(std::string_view p);

// cleanPath("/" + p) without its leading "/": a path inside some folder that
// can never climb above it ("" for the folder itself).
std::string cleanRel(std::string_view p);

}  // namespace pelrin::base
