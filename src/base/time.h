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
    // ns is any int64 nanosecond count (the years 1678 to 2262).
    static Time fromUnixNanos(int64_t ns);
    // Seconds and nanoseconds kept apart, so every instant a file system or
    // a client can name is held (nsec outside [0, 1e9) carries into sec).
    static Time fromUnix(int64_t sec, int64_t nsec = 0);

    bool isZero() const { return !set_; }
    // Nanoseconds since the epoch, saturated to the int64 range beyond the
    // years 1678 to 2262; 0 for the zero time.
    int64_t unixNanos() const;
    int64_t unixSeconds() const { return sec_; }  // floor: the fraction is nanos()
    int32_t nanos() const { return nsec_; }       // [0, 1e9)

    Time operator+(Duration d) const;
    Time operator-(Duration d) const;
    Duration operator-(Time other) const;       // zero time counts as the Unix epoch; saturated
    auto operator<=>(const Time& o) const {
        if (set_ != o.set_) return set_ <=> o.set_;
        if (sec_ != o.sec_) return sec_ <=> o.sec_;
        return nsec_ <=> o.nsec_;
    }
    bool operator==(const Time& o) const = default;

private:
    int64_t sec_ = 0;   // seconds since the Unix epoch
    int32_t nsec_ = 0;  // within the second
    bool set_ = false;
};

// A second as a calendar date and clock time in UTC (proleptic Gregorian),
// computed without time_t, which is 32 bits wide on some boxes.
struct Civil {
    int64_t year = 1970;
    int month = 1;    // 1..12
    int day = 1;      // 1..31
    int hour = 0, minute = 0, second = 0;
    int weekday = 4;  // 0 = Sunday
};
Civil civilFromUnix(int64_t sec);
// The inverse for a valid date (month 1..12, day within the month, second
// 0..60); no check is made.
int64_t unixFromCivil(int64_t year, int month, int day, int hour, int minute, int second);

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
