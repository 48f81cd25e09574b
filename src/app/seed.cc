/*
 * Builds the simulator's demo apps and backup history as plain values; runAgent passes them to the
 * managers' Seed calls. Dates are computed from the given now, so the demo looks recent whenever
 * it is started, and the same now gives the same data. Calendar work is done in UTC.
 */
#include "app/seed.h"

#include <chrono>

#include <fmt/format.h>

#include "backup/runner.h"

namespace pelrin::app {

// Splits the time into a UTC date and a time of day, moves the date alone, and joins them again.
base::Time monthsBefore(base::Time t, int months) {
    using namespace std::chrono;
    const auto tp = sys_time<nanoseconds>(nanoseconds(t.unixNanos()));
    const auto day = floor<days>(tp);
    const auto timeOfDay = tp - day;
    year_month_day ymd{day};
    // Subtracting months keeps the day number and borrows from the year: 15 January less two
    // months is 15 November of the year before.
    year_month_day moved = ymd - std::chrono::months(months);
    // The moved date may not exist: 31 March less one month is 31 February, which becomes 28 or 29
    // February.
    if (!moved.ok()) moved = year_month_day{moved.year(), moved.month(), year_month_day_last(moved.year(), month_day_last(moved.month())).day()};
    const auto out = sys_days(moved) + timeOfDay;
    return base::Time::fromUnixNanos(duration_cast<nanoseconds>(out.time_since_epoch()).count());
}

// One app has a Latest that differs from its Version, and one is stopped, so the list shows more
// than one state.
std::vector<apps::Installed> demoApps(base::Time now) {
    return {
        {.ID = "syncthing", .Version = "1.29", .Status = "running", .InstalledAt = monthsBefore(now, 3)},
        {.ID = "navidrome", .Version = "0.54", .Status = "running", .InstalledAt = monthsBefore(now, 2), .Latest = "0.55"},
        {.ID = "pihole", .Version = "2025.06", .Status = "stopped", .InstalledAt = monthsBefore(now, 1)},
    };
}

namespace {

// 64-bit, so that sizes multiplied by it are not computed in int, which ends just below 2048 MiB.
constexpr int64_t kMiB = 1024 * 1024;

// hour:00:00 UTC on the calendar date d days before now's UTC date.
base::Time dayAt(base::Time now, int d, int hour) {
    using namespace std::chrono;
    // With now on 10 May at 14:30, d = 5 and hour = 18 give 5 May at 18:00; now's own time of day
    // is dropped.
    const auto day = floor<days>(sys_time<nanoseconds>(nanoseconds(now.unixNanos()))) - days(d);
    return base::Time::fromUnix(duration_cast<seconds>((day + hours(hour)).time_since_epoch()).count());
}

}  // namespace

// The JobID of each run must match the ID of a job in the list. Runs are grouped by job, not
// sorted by time across jobs.
DemoBackups demoBackups(base::Time now) {
    using namespace std::chrono;
    DemoBackups out;
    out.jobs = {
        {.ID = "usb1", .Name = "Photos & Family to USB", .Kind = "usb", .Shares = {"Photos", "Family"},
         .Target = "/media/T7-Shield/pelrin", .Schedule = "daily", .Hour = 2, .Keep = 14, .Enabled = true,
         .Created = monthsBefore(now, 2)},
        {.ID = "cloud1", .Name = "Offsite copy (Backblaze B2)", .Kind = "cloud",
         .Shares = {"Photos", "Family", "Documents"}, .Target = "b2crypt:pelrin-home", .Schedule = "weekly", .Hour = 3,
         .Keep = 0, .Enabled = true, .Created = monthsBefore(now, 2)},
        {.ID = "remote1", .Name = "Documents to office PC", .Kind = "remote", .Shares = {"Documents"},
         .Target = "tomas@192.168.1.23:/backups/nas", .Schedule = "manual", .Hour = 0, .Keep = 0, .Enabled = true,
         .Created = monthsBefore(now, 1)},
    };
    // Seven daily runs, oldest first. Size and file count shrink towards today: d = 6 gives 402
    // MiB and 106 files, d = 0 gives 180 MiB and 40 files.
    for (int d = 6; d >= 0; --d) {
        const base::Time start = dayAt(now, d, 2);
        const auto ymd = year_month_day{floor<days>(sys_time<nanoseconds>(nanoseconds(start.unixNanos())))};
        // Month and day make the ID, so 5 May is "u0505"; seven consecutive days cannot collide.
        out.runs.push_back({.ID = fmt::format("u{:02d}{:02d}", unsigned(ymd.month()), unsigned(ymd.day())),
                            .JobID = "usb1",
                            .Started = start,
                            .Finished = start + minutes(9),
                            .Status = "ok",
                            .Bytes = (180 + 37 * d) * kMiB,
                            .Files = 40 + 11 * d,
                            .Version = backup::versionName(start)});
    }
    // The most recent Sunday (today when today is one) at 03:00 UTC.
    const auto today = floor<days>(sys_time<nanoseconds>(nanoseconds(now.unixNanos())));
    // c_encoding counts from Sunday as 0, so on a Wednesday this is 3 and the run falls three days
    // back.
    const int sinceSunday = static_cast<int>(weekday{today}.c_encoding());
    const base::Time cloudStart = dayAt(now, sinceSunday, 3);
    out.runs.push_back({.ID = "c1", .JobID = "cloud1", .Started = cloudStart, .Finished = cloudStart + minutes(52),
                        .Status = "ok", .Bytes = 2202009600, .Files = 612});
    // The one failed run: it carries a message in place of size, file count and version.
    const base::Time remoteStart = dayAt(now, 5, 18);
    out.runs.push_back({.ID = "r1", .JobID = "remote1", .Started = remoteStart, .Finished = remoteStart + seconds(40),
                        .Status = "failed", .Message = "ssh: connect to host 192.168.1.23 port 22: No route to host"});
    return out;
}

}  // namespace pelrin::app
