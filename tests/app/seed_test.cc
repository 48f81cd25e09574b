/*
 * Checks the demo data made for a given moment: backup jobs, their runs and installed apps. Times
 * are computed from the moment passed in, so fixed dates give exact results. Runs come as seven
 * daily ones, oldest first, then a weekly cloud run and a failed one.
 */
#include <gtest/gtest.h>

#include "app/seed.h"

namespace pelrin::app {
namespace {

// Dereferences the parse result directly, so pass valid RFC 3339 text.
base::Time at(const char* text) { return *base::parseRFC3339(text); }

TEST(Seed, DemoBackupRunsFollowTheCalendar) {
    // 2026-12-16 is a Wednesday.
    auto demo = demoBackups(at("2026-12-16T10:30:00Z"));
    ASSERT_EQ(demo.jobs.size(), 3u);
    ASSERT_EQ(demo.runs.size(), 9u);
    EXPECT_EQ(demo.runs[0].ID, "u1210");
    EXPECT_EQ(base::formatRFC3339(demo.runs[0].Started), "2026-12-10T02:00:00Z");
    // Run 0 is six days before the seed date, hence the factor 6: 402 MiB and 106 files.
    EXPECT_EQ(demo.runs[0].Bytes, (180 + 37 * 6) * 1024LL * 1024);
    EXPECT_EQ(demo.runs[0].Files, 40 + 11 * 6);
    EXPECT_EQ(demo.runs[6].ID, "u1216");
    EXPECT_EQ(demo.runs[6].Version, "2026-12-16T0200");
    EXPECT_EQ(base::formatRFC3339(demo.runs[6].Finished), "2026-12-16T02:09:00Z");
    EXPECT_EQ(demo.runs[7].ID, "c1");
    EXPECT_EQ(base::formatRFC3339(demo.runs[7].Started), "2026-12-13T03:00:00Z");
    EXPECT_EQ(demo.runs[8].Status, "failed");
    EXPECT_EQ(base::formatRFC3339(demo.runs[8].Started), "2026-12-11T18:00:00Z");
    EXPECT_EQ(base::formatRFC3339(demo.runs[8].Finished), "2026-12-11T18:00:40Z");
    EXPECT_EQ(demo.jobs[2].Schedule, "manual");
    EXPECT_EQ(base::formatRFC3339(demo.jobs[0].Created), "2026-10-16T10:30:00Z");

    // Seeded on a Sunday, the cloud run is that same day.
    auto sunday = demoBackups(at("2026-12-20T01:00:00Z"));
    // The run starts two hours after the seeding time of 01:00.
    EXPECT_EQ(base::formatRFC3339(sunday.runs[7].Started), "2026-12-20T03:00:00Z");
}

TEST(Seed, MonthsBeforeClampsTheDay) {
    // February 2026 has no 31st, so the day becomes the 28th.
    EXPECT_EQ(base::formatRFC3339(monthsBefore(at("2026-05-31T08:00:00Z"), 3)), "2026-02-28T08:00:00Z");
    EXPECT_EQ(base::formatRFC3339(monthsBefore(at("2026-01-15T00:00:00Z"), 2)), "2025-11-15T00:00:00Z");
    auto apps = demoApps(at("2026-12-16T10:30:00Z"));
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[1].Latest, "0.55");
    EXPECT_EQ(base::formatRFC3339(apps[2].InstalledAt), "2026-11-16T10:30:00Z");
}

}  // namespace
}  // namespace pelrin::app
