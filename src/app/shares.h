#pragma once
// Start-up steps over the data volume: share discovery in the platform
// modes, and the simulator's demo household.

#include <string>

#include "base/error.h"
#include "users/store.h"

namespace pelrin::app {

// Turns every top-level folder of dataDir that the store does not know into
// a share (platform modes only). Only adds; never renames or removes. A
// folder the store refuses is logged as "skipping share %q: %v" and passed
// over. Fails only when dataDir cannot be read.
base::Status syncShares(users::Store& store, const std::string& dataDir);

// The simulator's demo household: five shares, four users with the demo
// password and 34 demo files, written only while the store needs setup.
base::Status seedSimHousehold(users::Store& store, const std::string& sharesDir, const std::string& demoPassword);

}  // namespace pelrin::app
