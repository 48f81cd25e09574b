#pragma once
// The monitor's state files are optional: a box that never saved one
// starts empty.

#include <optional>
#include <string>

#include "base/error.h"

namespace pelrin::monitor {

// The file's content; nullopt when it does not exist; other read errors as they are.
base::Result<std::optional<std::string>> readState(const std::string& path);

}  // namespace pelrin::monitor
