#include "monitor/history.h"

#include <cmath>
#include <limits>

namespace pelrin::monitor {
namespace {

constexpr uint8_t kNoState = 255;
// Sensors and arrays a history tracks; more would only come from a box
// whose hardware keeps changing, and must not grow memory.
constexpr size_t kMaxNames = 32;
const char* const kStates[] = {"clean", "degraded", "rebuilding", "inactive"};

base::Json rounded(float v, double scale) {
    if (std::isnan(v)) return nullptr;
    return std::round(double(v) * scale) / scale;
}

// Byte counts and rates as whole numbers.
base::Json whole(float v) {
    if (std::isnan(v)) return nullptr;
    return int64_t(std::llround(double(v)));
}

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
        if (names.size() >= kMaxNames) return SIZE_MAX;
        names.push_back(name);
        return names.size() - 1;
    };
    for (const auto& [name, v] : r.Temps) {
        size_t i = indexOf(sensors_, name);
        if (i == SIZE_MAX) continue;
        if (p.temps.size() <= i) p.temps.resize(i + 1, std::numeric_limits<float>::quiet_NaN());
        p.temps[i] = float(v);
    }
    for (const auto& [name, state] : r.RAID) {
        size_t i = indexOf(arrays_, name);
        if (i == SIZE_MAX) continue;
        if (p.raid.size() <= i) p.raid.resize(i + 1, kNoState);
        p.raid[i] = stateCode(state);
    }
    if (r.MemTotal) memTotal_ = r.MemTotal;
    if (r.VolumeTotal) volTotal_ = r.VolumeTotal;
    return p;
}

void History::AddFine(const Reading& r) { fine_.push(pointOf(r)); }
void History::AddCoarse(const Reading& r) { coarse_.push(pointOf(r)); }

base::Json History::ringColumns(const Ring& ring, int64_t from) const {
    base::Json t = base::Json::array(), cpu = base::Json::array(), mem = base::Json::array(),
               rx = base::Json::array(), tx = base::Json::array(), vol = base::Json::array();
    std::vector<base::Json> temps(sensors_.size(), base::Json::array());
    std::vector<base::Json> raid(arrays_.size(), base::Json::array());
    ring.each([&](const Point& p) {
        if (p.t < from) return;
        t.push_back(p.t);
        cpu.push_back(rounded(p.cpu, 100));
        mem.push_back(whole(p.memUsed));
        rx.push_back(whole(p.netRx));
        tx.push_back(whole(p.netTx));
        vol.push_back(whole(p.volUsed));
        for (size_t i = 0; i < temps.size(); ++i)
            temps[i].push_back(i < p.temps.size() ? rounded(p.temps[i], 10) : base::Json(nullptr));
        for (size_t i = 0; i < raid.size(); ++i) {
            uint8_t c = i < p.raid.size() ? p.raid[i] : kNoState;
            raid[i].push_back(c == kNoState ? base::Json(nullptr) : base::Json(kStates[c]));
        }
    });
    base::Json j;
    j["t"] = std::move(t);
    j["cpu"] = std::move(cpu);
    j["memUsed"] = std::move(mem);
    j["netRx"] = std::move(rx);
    j["netTx"] = std::move(tx);
    j["volumeUsed"] = std::move(vol);
    // Sensors and arrays by name, in ascending order.
    std::map<std::string, base::Json> tm, rm;
    for (size_t i = 0; i < sensors_.size(); ++i) tm[sensors_[i]] = std::move(temps[i]);
    for (size_t i = 0; i < arrays_.size(); ++i) rm[arrays_[i]] = std::move(raid[i]);
    j["temps"] = base::Json::object();
    for (auto& [k, v] : tm) j["temps"][k] = std::move(v);
    j["raid"] = base::Json::object();
    for (auto& [k, v] : rm) j["raid"][k] = std::move(v);
    return j;
}

base::Json History::Columns(const std::string& range, base::Time now) const {
    const bool day = range == "24h";
    const int64_t from = unixSeconds(now) - (day ? 24 * 3600 : 3600);
    base::Json j;
    j["range"] = day ? "24h" : "1h";
    j["step"] = day ? 60 : 10;
    j["memTotal"] = memTotal_;
    j["volumeTotal"] = volTotal_;
    j.update(ringColumns(day ? coarse_ : fine_, from));
    return j;
}

std::string History::Encode() const {
    base::Json j;
    j["memTotal"] = memTotal_;
    j["volumeTotal"] = volTotal_;
    j["fine"] = ringColumns(fine_, std::numeric_limits<int64_t>::min());
    j["coarse"] = ringColumns(coarse_, std::numeric_limits<int64_t>::min());
    return base::dumpJSON(j) + "\n";
}

base::Status History::Decode(std::string_view text, base::Time now) {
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
    for (const Ring* r : {&fine_, &coarse_})
        for (const auto& p : r->points)
            n += sizeof(Point) + p.temps.capacity() * sizeof(float) + p.raid.capacity();
    for (const auto& s : sensors_) n += s.capacity();
    for (const auto& s : arrays_) n += s.capacity();
    return n;
}

}  // namespace pelrin::monitor
