/*
 * Converts between Unix seconds, calendar dates and RFC 3339 text in integer arithmetic, and adds
 * and subtracts instants. Every time other than the zero time is built by fromUnix, which brings
 * the fraction into range. Formatting goes through civilFromUnix to format; parsing checks the
 * fields and returns through unixFromCivil. Only the local form asks the C library, for the zone
 * offset.
 */
#include "base/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace pelrin::base {
namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;

// Division in C++ rounds toward zero, but instants before 1970 need rounding down: floorDiv(-1,
// 86400) is -1, which leaves a remainder of 86399 and not a negative time of day.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 to civil date (proleptic Gregorian), after H. Hinnant.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // The shift makes 0000-03-01 day 0. With years starting in March, the leap day comes last and
    // does not move the other months. An era is 400 years, or 146097 days.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 + 4
    // - 1 = 145999, which gives year 399 and not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. For 1970-01-01, doy is 306, so mp is 10, d is 1 and m is 1;
    // January and February then move to the next calendar year.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

// Runs the same March-based count backwards. 1970-01-01 becomes year 1969 with era 4 and doe
// 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string format(int64_t sec, int64_t nsec, int offsetSec) {
    // The offset is added first so that the fields show local clock time; writing it at the end
    // keeps the text naming the same instant.
    const Civil c = civilFromUnix(sec + offsetSec);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                  c.minute, c.second);
    if (nsec != 0) {
        std::string frac = fmt::format("{:09d}", nsec);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    if (offsetSec == 0) {
        out += 'Z';
    } else {
        const int off = offsetSec < 0 ? -offsetSec : offsetSec;
        // The sign is written separately because off is absolute: -12600 gives -03:30.
        out += fmt::format("{}{:02d}:{:02d}", offsetSec < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
    }
    return out;
}

constexpr int64_t kZeroUnixSec = -62135596800;  // 0001-01-01T00:00:00Z

bool digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

Civil civilFromUnix(int64_t sec) {
    const int64_t days = floorDiv(sec, 86400);
    const int64_t rem = sec - days * 86400;
    int64_t y;
    unsigned mo, d;
    civilFromDays(days, y, mo, d);
    Civil c;
    c.year = y;
    c.month = static_cast<int>(mo);
    c.day = static_cast<int>(d);
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>((rem / 60) % 60);
    c.second = static_cast<int>(rem % 60);
    // days % 7 lies between -6 and 6, so adding 11 keeps the sum positive. Day 0 gives 4, and day
    // -1 gives 3, a Wednesday.
    c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    return c;
}

int64_t unixFromCivil(int64_t year, int month, int day, int hour, int minute, int second) {
    return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second;
}

Time Time::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return fromUnix(ts.tv_sec, ts.tv_nsec);
}

Time Time::fromUnixNanos(int64_t ns) { return fromUnix(0, ns); }

Time Time::fromUnix(int64_t sec, int64_t nsec) {
    Time t;
    // The carry is rounded down so the fraction is never negative: an nsec of -1 with sec 0
    // becomes second -1 and 999999999 nanoseconds.
    const int64_t carry = floorDiv(nsec, kNanosPerSec);
    t.sec_ = sec + carry;
    t.nsec_ = static_cast<int32_t>(nsec - carry * kNanosPerSec);
    t.set_ = true;
    return t;
}

int64_t Time::unixNanos() const {
    int64_t out;
    if (__builtin_mul_overflow(sec_, kNanosPerSec, &out) || __builtin_add_overflow(out, nsec_, &out))
        return sec_ < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return out;
}

Time Time::operator+(Duration d) const {
    const int64_t n = d.count();
    // Whole seconds are split off first, so the nanosecond sum stays below two seconds and
    // fromUnix has at most one second to carry.
    return fromUnix(sec_ + floorDiv(n, kNanosPerSec), nsec_ + (n - floorDiv(n, kNanosPerSec) * kNanosPerSec));
}

Time Time::operator-(Duration d) const {
    // -min would overflow: one nanosecond more is taken in two steps.
    if (d == Duration::min()) return (*this - Duration(d.count() + 1)) - Duration(1);
    return *this + (-d);
}

Duration Time::operator-(Time other) const {
    // Instants 300 years apart are further than int64 nanoseconds reach.
    const int64_t ds = sec_ - other.sec_;
    int64_t out;
    if (__builtin_mul_overflow(ds, kNanosPerSec, &out) || __builtin_add_overflow(out, nsec_ - other.nsec_, &out))
        return ds < 0 ? Duration::min() : Duration::max();
    return Duration(out);
}

std::string formatRFC3339(Time t) {
    // The zero time stores 0 seconds, so without this branch it would print as 1970-01-01.
    if (t.isZero()) return "0001-01-01T00:00:00Z";
    return format(t.unixSeconds(), t.nanos(), 0);
}

std::string formatRFC3339Local(Time t) {
    if (t.isZero()) return "0001-01-01T00:00:00Z";
    const int64_t sec = t.unixSeconds();
    time_t tt = static_cast<time_t>(sec);  // 64 bits on every target (_TIME_BITS)
    struct tm tm{};
    localtime_r(&tt, &tm);
    // The offset is the one in force at this instant, so it can differ between summer and winter.
    return format(sec, t.nanos(), static_cast<int>(tm.tm_gmtoff));
}

std::optional<Time> parseRFC3339(std::string_view s) {
    int64_t y, mo, d, h, mi, se;
    // digits checks its own bounds, but the direct reads of s[4] and later need the length test
    // before them. 19 characters are a date and time without fraction or zone.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    // Second 60 is accepted for leap seconds; unixFromCivil turns it into the first second of the
    // next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The table gives February 29 days, so other years are refused here: 2000-02-29 passes and
    // 1900-02-29 fails.
    if (d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
    size_t pos = 19;
    int64_t nsec = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // The digit 5 in ".5" adds 500000000. After nine digits scale is 0, so further digits
            // are accepted but cut off, not rounded.
            nsec += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // The zone is required; a time without one names no definite instant.
    if (pos >= s.size()) return std::nullopt;
    int64_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int64_t oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const int64_t sec = unixFromCivil(y, static_cast<int>(mo), static_cast<int>(d), static_cast<int>(h),
                                      static_cast<int>(mi), static_cast<int>(se)) - offset;
    // Gives back the zero time that formatRFC3339 wrote. The offset is already taken off, so
    // 0001-01-01T01:00:00+01:00 is the zero time too.
    if (sec == kZeroUnixSec && nsec == 0) return Time{};
    return Time::fromUnix(sec, nsec);
}

Clock systemClock() {
    return [] { return Time::now(); };
}

}  // namespace pelrin::base
