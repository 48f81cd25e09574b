/*
 * Keeps recent readings in two fixed-size rings and turns them into JSON columns for charts and
 * for the state file. A reading becomes a compact point, with its sensor and array names replaced
 * by indexes into tables both rings share, and goes to the ring the caller picks. Columns and
 * Encode write through the same column writer, the first with a time limit and the second without.
 * Decode reads that text back by replaying it through the same Add methods into a fresh object, so
 * the points must come oldest first.
 */
#include "monitor/history.h"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "base/json.h"
#include <limits>

namespace pelrin::monitor {
namespace {

// Must stay outside the indexes of kStates, since it marks both an absent array and an unknown
// state.
constexpr uint8_t kNoState = 255;
// Sensors and arrays a history tracks; more would only come from a box
// whose hardware keeps changing, and must not grow memory.
constexpr size_t kMaxNames = 32;
// The index is the code held in a point, while the JSON carries the text, so a new order leaves
// saved state readable. The loop bound in stateCode has to match the number of entries.
const char* const kStates[] = {"clean", "degraded", "rebuilding", "inactive"};

int64_t unixSeconds(base::Time t) { return t.unixSeconds(); }

}  // namespace

void History::Ring::push(Point p) {
    if (points.size() < cap) points.resize(cap);
    points[head] = std::move(p);
    head = (head + 1) % cap;
    if (size < cap) ++size;
}

template <class F>
void History::Ring::each(F f) const {
    // Adding cap first keeps the unsigned subtraction from wrapping once the ring is full: with
    // cap 360, size 360 and head 5 the oldest point is at 5, and with size 3 and head 3 it is at
    // 0.
    const size_t start = (head + cap - size) % cap;
    for (size_t i = 0; i < size; ++i) f(points[(start + i) % cap]);
}

uint8_t History::stateCode(const std::string& s) {
    for (uint8_t i = 0; i < 4; ++i)
        if (s == kStates[i]) return i;
    return kNoState;
}

History::Point History::pointOf(const Reading& r) {
    Point p{.t = unixSeconds(r.At), .cpu = float(r.CPU), .memUsed = float(r.MemUsed), .netRx = float(r.NetRx),
            .netTx = float(r.NetTx), .volUsed = float(r.VolumeUsed)};
    auto indexOf = [](std::vector<std::string>& names, const std::string& name) -> size_t {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        // Once the table is full a new name gets no index and its values are dropped, while known
        // names go on being recorded.
        if (names.size() >= kMaxNames) return SIZE_MAX;
        names.push_back(name);
        return names.size() - 1;
    };
    for (const auto& [name, v] : r.Temps) {
        size_t i = indexOf(sensors_, name);
        if (i == SIZE_MAX) continue;
        // Gaps are filled with NaN: if only the sensor at index 2 reports, temps becomes {NaN,
        // NaN, value}. A stored point does not grow when a later sensor appears, so readers must
        // check the index against its size.
        if (p.temps.size() <= i) p.temps.resize(i + 1, std::numeric_limits<float>::quiet_NaN());
        p.temps[i] = float(v);
    }
    for (const auto& [name, state] : r.RAID) {
        size_t i = indexOf(arrays_, name);
        if (i == SIZE_MAX) continue;
        if (p.raid.size() <= i) p.raid.resize(i + 1, kNoState);
        p.raid[i] = stateCode(state);
    }
    // A zero total leaves the last one in place, so one reading without it does not erase it.
    if (r.MemTotal) memTotal_ = r.MemTotal;
    if (r.VolumeTotal) volTotal_ = r.VolumeTotal;
    return p;
}

void History::AddFine(const Reading& r) { fine_.push(pointOf(r)); }
void History::AddCoarse(const Reading& r) { coarse_.push(pointOf(r)); }

// The columns are written as text directly: a day of points is about
// 20,000 numbers, and a JSON tree of them would cost the sampler more than
// all its readings do.
void History::ringColumns(const Ring& ring, int64_t from, std::string& out) const {
    auto out_it = std::back_inserter(out);
    // One array of the points in the range, each written by value(p).
    auto points = [&](auto value) {
        out += '[';
        bool first = true;
        ring.each([&](const Point& p) {
            // Every column applies this same test to the same ring, so entry i means the same
            // point in all of them; Decode counts on that.
            if (p.t < from) return;
            if (!first) out += ',';
            first = false;
            value(p);
        });
        out += ']';
    };
    auto column = [&](const char* name, auto value) {
        fmt::format_to(out_it, "\"{}\":", name);
        points(value);
    };
    // One object of arrays, by name in ascending order; value(p, index).
    auto named = [&](const char* name, const std::vector<std::string>& names, auto value) {
        std::map<std::string, size_t> sorted;
        for (size_t i = 0; i < names.size(); ++i) sorted[names[i]] = i;
        fmt::format_to(out_it, ",\"{}\":{{", name);
        bool first = true;
        for (const auto& [n, i] : sorted) {
            if (!first) out += ',';
            first = false;
            base::appendJSONString(out, n);
            out += ':';
            points([&, i = i](const Point& p) { value(p, i); });
        }
        out += '}';
    };
    // decimals 0: a whole number; else rounded to that many places.
    auto num = [&](float v, int decimals) {
        if (std::isnan(v)) out += "null";
        else if (decimals == 0) fmt::format_to(out_it, "{}", std::llround(double(v)));
        else {
            const double scale = decimals == 1 ? 10 : 100;
            // Rounding in double drops the tail a float shows when widened: 12.34f becomes
            // 12.34000015, times 100 rounds to 1234, and prints as 12.34.
            fmt::format_to(out_it, "{}", std::round(double(v) * scale) / scale);
        }
    };
    column("t", [&](const Point& p) { fmt::format_to(out_it, "{}", p.t); });
    out += ',';
    column("cpu", [&](const Point& p) { num(p.cpu, 2); });
    out += ',';
    column("memUsed", [&](const Point& p) { num(p.memUsed, 0); });
    out += ',';
    column("netRx", [&](const Point& p) { num(p.netRx, 0); });
    out += ',';
    column("netTx", [&](const Point& p) { num(p.netTx, 0); });
    out += ',';
    column("volumeUsed", [&](const Point& p) { num(p.volUsed, 0); });
    named("temps", sensors_, [&](const Point& p, size_t i) { num(i < p.temps.size() ? p.temps[i] : NAN, 1); });
    named("raid", arrays_, [&](const Point& p, size_t i) {
        const uint8_t c = i < p.raid.size() ? p.raid[i] : kNoState;
        if (c == kNoState) out += "null";
        else fmt::format_to(out_it, "\"{}\"", kStates[c]);
    });
}

std::string History::Columns(const std::string& range, base::Time now) const {
    // Any other range text is served as 1h.
    const bool day = range == "24h";
    const int64_t from = unixSeconds(now) - (day ? 24 * 3600 : 3600);
    std::string out;
    out.reserve(day ? 96 * 1024 : 24 * 1024);
    fmt::format_to(std::back_inserter(out), "{{\"range\":\"{}\",\"step\":{},\"memTotal\":{},\"volumeTotal\":{},",
                   day ? "24h" : "1h", day ? 60 : 10, memTotal_, volTotal_);
    ringColumns(day ? coarse_ : fine_, from, out);
    out += '}';
    return out;
}

std::string History::Encode() const {
    std::string out;
    out.reserve(192 * 1024);
    fmt::format_to(std::back_inserter(out), "{{\"memTotal\":{},\"volumeTotal\":{},\"fine\":{{", memTotal_, volTotal_);
    ringColumns(fine_, std::numeric_limits<int64_t>::min(), out);
    out += "},\"coarse\":{";
    ringColumns(coarse_, std::numeric_limits<int64_t>::min(), out);
    out += "}}\n";
    return out;
}

base::Status History::Decode(std::string_view text, base::Time now) {
    // Everything is built in h and moved over only at the end, so a parse error or a missing or
    // short column leaves the current history as it was.
    History h;
    try {
        auto doc = base::Json::parse(text);
        auto num = [](const base::Json& v) { return v.is_number() ? v.get<double>() : std::nan(""); };
        auto whole = [](const base::Json& v) { return v.is_number() ? int64_t(v.get<double>()) : int64_t(0); };
        auto ring = [&](const base::Json& cols, bool fine) {
            const auto& t = cols.at("t");
            for (size_t i = 0; i < t.size(); ++i) {
                const int64_t at = t.at(i).get<int64_t>();
                if (at > now.unixSeconds()) continue;
                Reading r{.At = base::Time::fromUnix(at),
                          .CPU = num(cols.at("cpu").at(i)),
                          .MemUsed = whole(cols.at("memUsed").at(i)),
                          .NetRx = num(cols.at("netRx").at(i)),
                          .NetTx = num(cols.at("netTx").at(i)),
                          .VolumeUsed = whole(cols.at("volumeUsed").at(i))};
                for (const auto& [name, vals] : cols.at("temps").items()) {
                    double v = num(vals.at(i));
                    // A name that is null in every point never enters the new tables, so a reload
                    // frees the slots of sensors that have no reading left.
                    if (!std::isnan(v)) r.Temps[name] = v;
                }
                for (const auto& [name, vals] : cols.at("raid").items())
                    if (vals.at(i).is_string()) r.RAID[name] = vals.at(i).get<std::string>();
                if (fine) h.AddFine(r);
                else h.AddCoarse(r);
            }
        };
        ring(doc.at("fine"), true);
        ring(doc.at("coarse"), false);
        // The replayed readings carry no totals, so these are restored directly.
        h.memTotal_ = doc.at("memTotal").get<int64_t>();
        h.volTotal_ = doc.at("volumeTotal").get<int64_t>();
    } catch (const std::exception& e) {
        return base::fail(std::string("history state: ") + e.what());
    }
    *this = std::move(h);
    return {};
}

size_t History::Footprint() const {
    size_t n = sizeof(*this);
    // Counts allocated slots and capacities rather than points in use, since that memory is held
    // either way.
    for (const Ring* r : {&fine_, &coarse_})
        for (const auto& p : r->points)
            n += sizeof(Point) + p.temps.capacity() * sizeof(float) + p.raid.capacity();
    for (const auto& s : sensors_) n += s.capacity();
    for (const auto& s : arrays_) n += s.capacity();
    return n;
}

}  // namespace pelrin::monitor
