/*
 * Fetches the UPS status, either afresh through upsStatus or through UPSWatch, which keeps the
 * name between calls. Both get the name from upsName, which drops one that upsNameOK refuses, and
 * both turn a failure into an empty string, so callers cannot tell a failed query from having no
 * UPS.
 */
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

namespace {

base::Result<std::string> statusOf(const std::string& name) {
    auto r = base::run(std::chrono::seconds(5), {"upsc", name, "ups.status"});
    if (r.error) return base::fail(*r.error);
    return r.out;
}

std::string upsName(hw::Probe& probe) {
    auto ups = probe.UPS();
    if (ups.failed() || !upsNameOK(ups.Value)) return "";
    return ups.Value;
}

}  // namespace

std::string upsStatus(hw::Probe& probe) {
    const std::string name = upsName(probe);
    if (name.empty()) return "";
    return statusOf(name).value_or("");
}

UPSWatch::UPSWatch(hw::Probe* probe, base::Clock clock)
    : probe_(probe), clock_(std::move(clock)), state_(std::make_shared<State>()) {}

std::string UPSWatch::operator()() {
    State& s = *state_;
    const base::Time now = clock_();
    if (s.name.empty()) {
        // listedAt is zero until the first lookup, so the first call never waits.
        if (!s.listedAt.isZero() && now - s.listedAt < kUPSListEvery) return "";
        // Stamped before the lookup, so one that finds no name counts too and holds off the next.
        s.listedAt = now;
        s.name = upsName(*probe_);
        if (s.name.empty()) return "";
    }
    auto st = statusOf(s.name);
    if (!st) {
        s.name.clear();
        return "";
    }
    return *st;
}

}  // namespace pelrin::monitor
