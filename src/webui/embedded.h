#pragma once
// The console's files compiled into the program (webui/dist at build time).

#include "base/file_tree.h"

namespace pelrin::webui {

const base::FileTree& files();

}  // namespace pelrin::webui
