#pragma once
// The simulator's demo release: four files of fixed sizes and generated
// content, a manifest built at the moment of writing and a signature made
// with the development key.

#include <string>

#include "base/error.h"

namespace pelrin::release {

// Writes the demo release into dir (created with its parents, 0755; files
// 0644). The first write error is returned; nothing written is undone.
base::Status makeSimRelease(const std::string& dir);

}  // namespace pelrin::release
