#pragma once
// The names of uploads' temporary files: ".upload-" and a random number,
// made only by FS::Save, so that leftovers are told apart from the
// household's own hidden files.

#include <cstdint>
#include <string>
#include <string_view>

namespace pelrin::files::detail {

inline constexpr std::string_view kUploadPrefix = ".upload-";

inline std::string uploadTempName(uint32_t n) { return std::string(kUploadPrefix) + std::to_string(n); }

// Exactly the form uploadTempName makes.
inline bool isUploadTemp(std::string_view name) {
    if (!name.starts_with(kUploadPrefix)) return false;
    name.remove_prefix(kUploadPrefix.size());
    if (name.empty() || name.size() > 10) return false;
    for (char c : name)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace pelrin::files::detail
