#pragma once
// Lexical path helpers of the share file store.

#include <string>
#include <string_view>

namespace pelrin::files::detail {

// Paths are cleaned by base::cleanPath and base::cleanRel.

// The folder part and the last element of a cleaned relative path.
std::string parentOf(std::string_view rel);
std::string baseOf(std::string_view rel);
// a + "/" + b, where an empty a is the folder itself.
std::string joinRel(std::string_view a, std::string_view b);

}  // namespace pelrin::files::detail
