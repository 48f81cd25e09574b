#include "monitor/ups.h"

#include <algorithm>
#include <chrono>

#include "base/runner.h"
#include "hw/probe.h"

namespace pelrin::monitor {

bool upsNameOK(const std::string& name) {
    if (name.empty() || name.size() > 128 || name[0] == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.' || c == '@' || c == ':';
    });
}

std::string upsStatus(hw::Probe& probe) {
    auto ups = probe.UPS();
    if (ups.failed() || !upsNameOK(ups.Value)) return "";
    auto r = base::run(std::chrono::seconds(5), {"upsc", ups.Value, "ups.status"});
    if (r.error) return "";
    return r.output;
}

}  // namespace pelrin::monitor
