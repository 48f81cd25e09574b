#pragma once
// The UPS's status words ("OL", "OB", "LB", ...), asked of the UPS daemon
// with "upsc <name> ups.status" (5 s limit) for the first UPS the probe
// names. Empty without a UPS or when the daemon does not answer. The name
// comes from the daemon: one that could be read as an option, or holds
// anything but the characters NUT allows, is not passed on.

#include <string>

namespace pelrin::hw { class Probe; }

namespace pelrin::monitor {

std::string upsStatus(hw::Probe& probe);
bool upsNameOK(const std::string& name);

}  // namespace pelrin::monitor
