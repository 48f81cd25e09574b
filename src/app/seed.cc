#include "app/seed.h"

#include <chrono>

namespace pelrin::app {

base::Time monthsBefore(base::Time t, int months) {
    using namespace std::chrono;
    const auto tp = sys_time<nanoseconds>(nanoseconds(t.unixNanos()));
    const auto day = floor<days>(tp);
    const auto timeOfDay = tp - day;
    year_month_day ymd{day};
    year_month_day moved = ymd - std::chrono::months(months);
    if (!moved.ok()) moved = year_month_day{moved.year(), moved.month(), year_month_day_last(moved.year(), month_day_last(moved.month())).day()};
    const auto out = sys_days(moved) + timeOfDay;
    return base::Time::fromUnixNanos(duration_cast<nanoseconds>(out.time_since_epoch()).count());
}

std::vector<apps::Installed> demoApps(base::Time now) {
    return {
        {.ID = "syncthing", .Version = "1.29", .Status = "running", .InstalledAt = monthsBefore(now, 3)},
        {.ID = "navidrome", .Version = "0.54", .Status = "running", .InstalledAt = monthsBefore(now, 2), .Latest = "0.55"},
        {.ID = "pihole", .Version = "2025.06", .Status = "stopped", .InstalledAt = monthsBefore(now, 1)},
    };
}

}  // namespace pelrin::app
