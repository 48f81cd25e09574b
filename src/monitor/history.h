#pragma once
// A day of readings in memory: the last hour at ten seconds and the last
// day at one minute, each a fixed ring, so memory never grows past
// kFinePoints + kCoarsePoints points.
//
// A point holds floats (seven significant digits are plenty for a chart)
// and refers to sensors and arrays by index into name tables kept once, so
// a full day costs about a hundred kilobytes.
//
// Not thread safe: the sampler owns it behind its own mutex.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace pelrin::monitor {

inline constexpr size_t kFinePoints = 360;     // one hour at 10 s
inline constexpr size_t kCoarsePoints = 1440;  // one day at 1 min

// One moment's readings as the charts draw them.
struct Reading {
    base::Time At;
    double CPU = 0;
    int64_t MemUsed = 0;
    int64_t MemTotal = 0;
    double NetRx = 0;
    double NetTx = 0;
    std::map<std::string, double> Temps;
    int64_t VolumeUsed = 0;
    int64_t VolumeTotal = 0;
    std::map<std::string, std::string> RAID;  // array -> "clean", "degraded", "rebuilding", "inactive"
};

class History {
public:
    void AddFine(const Reading& r);
    void AddCoarse(const Reading& r);

    // "1h": the fine ring; "24h": the coarse one. Columns for the charts:
    // {"range","step","t":[unix seconds],"cpu","memUsed","netRx","netTx",
    //  "volumeUsed":[...],"memTotal","volumeTotal":n,"temps":{name:[...]},
    //  "raid":{name:[state or null]}}, oldest first, points older than the
    // range before now left out; a sensor missing from a point is null.
    std::string Columns(const std::string& range, base::Time now) const;  // JSON text

    // The whole history as its state file holds it, and back. Decode
    // replaces what is held; points in the future of now are dropped (a
    // clock that went back must not hide new points).
    std::string Encode() const;
    base::Status Decode(std::string_view text, base::Time now);

    size_t FineSize() const { return fine_.size; }
    size_t CoarseSize() const { return coarse_.size; }
    // Bytes held, for the memory benchmark and a sanity bound in tests.
    size_t Footprint() const;

private:
    struct Point {
        int64_t t = 0;  // unix seconds
        float cpu = 0, memUsed = 0, netRx = 0, netTx = 0, volUsed = 0;
        std::vector<float> temps;    // by sensor index; NaN when absent
        std::vector<uint8_t> raid;   // by array index; kNoState when absent
    };
    struct Ring {
        std::vector<Point> points;
        size_t head = 0;  // next slot to write
        size_t size = 0;
        size_t cap = 0;
        void push(Point p);
        template <class F>
        void each(F f) const;  // oldest first
    };

    Point pointOf(const Reading& r);
    uint8_t stateCode(const std::string& s);
    void ringColumns(const Ring& ring, int64_t from, std::string& out) const;

    Ring fine_{.cap = kFinePoints};
    Ring coarse_{.cap = kCoarsePoints};
    std::vector<std::string> sensors_;
    std::vector<std::string> arrays_;
    int64_t memTotal_ = 0;
    int64_t volTotal_ = 0;
};

}  // namespace pelrin::monitor
