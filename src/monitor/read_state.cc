/*
 * Treats ENOENT alone as success without a value, so callers can tell a missing file from an empty
 * one.
 */
#include "monitor/read_state.h"

#include <cerrno>

#include "base/state_file.h"

namespace pelrin::monitor {

base::Result<std::optional<std::string>> readState(const std::string& path) {
    auto text = base::readFile(path);
    if (text) return std::optional<std::string>(std::move(*text));
    if (text.error().errnum() == ENOENT) return std::optional<std::string>();
    return base::fail(text.error());
}

}  // namespace pelrin::monitor
