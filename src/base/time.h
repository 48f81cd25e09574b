#pragma once
// Wall-clock instants with nanosecond precision and their RFC 3339 text.
//
// Time{} is the zero time, written "0001-01-01T00:00:00Z"; it compares
// before every real instant. Durations are std::chrono::nanoseconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelrin::base {

using Duration = std::chrono::nanoseconds;

class Time {
public:
    Time() = default;  // the zero time
    static Time now();
    static Time fromUnixNanos(int64_t ns);
    static Time fromUnix(int64_t sec, int64_t nsec = 0);

    bool isZero() const { return !set_; }
    int64_t unixNanos() const { return ns_; }   // 0 for the zero time
    int64_t unixSeconds() const;                // floor division

    Time operator+(Duration d) const;
    Time operator-(Duration d) const { return *this + (-d); }
    Duration operator-(Time other) const;       // zero time counts as the Unix epoch
    auto operator<=>(const Time& o) const {
        if (set_ != o.set_) return set_ <=> o.set_;
        return ns_ <=> o.ns_;
    }
    bool operator==(const Time& o) const = default;

private:
    int64_t ns_ = 0;  // nanoseconds since the Unix epoch
    bool set_ = false;
};

// RFC 3339 with fractional seconds as needed (trailing zeros dropped),
// in UTC with "Z".
std::string formatRFC3339(Time t);
// The same in the process's local zone, with its offset ("Z" when the offset is zero).
std::string formatRFC3339Local(Time t);
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)"; "0001-01-01T00:00:00Z" gives the zero time.
std::optional<Time> parseRFC3339(std::string_view text);

// The clock seam: components that need time take a Clock so tests can move it.
using Clock = std::function<Time()>;
Clock systemClock();

}  // namespace pelrin::base
