#pragma once
// The UPS's status words ("OL", "OB", "LB", ...), asked of the UPS daemon
// with "upsc <name> ups.status" (5 s limit) for the first UPS the probe
// names. Empty without a UPS or when the daemon does not answer. The name
// comes from the daemon: one that could be read as an option, or holds
// anything but the characters NUT allows, is not passed on.

#include <memory>
#include <string>

#include "base/time.h"

namespace pelrin::hw { class Probe; }

namespace pelrin::monitor {

std::string upsStatus(hw::Probe& probe);
bool upsNameOK(const std::string& name);

// The same for the sampler, which asks every minute: the UPS's name is
// looked up again only every kUPSListEvery (a box without a UPS then costs
// one tool run per half hour, not two a minute); a status that cannot be
// read drops the name so the next minute looks it up again.
inline constexpr base::Duration kUPSListEvery = std::chrono::minutes(30);

class UPSWatch {
public:
    UPSWatch(hw::Probe* probe, base::Clock clock);
    std::string operator()();

private:
    struct State {
        std::string name;
        base::Time listedAt;
    };
    hw::Probe* probe_;
    base::Clock clock_;
    std::shared_ptr<State> state_;  // shared by copies: the sampler holds a std::function
};

}  // namespace pelrin::monitor
