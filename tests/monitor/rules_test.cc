// The alert rules and the book over time: a table of readings, one per
// minute, and the alerts that must be open after each.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "monitor/alerts.h"
#include "monitor/rules.h"

namespace pelrin::monitor {
namespace {

using namespace std::chrono_literals;

hw::RAIDArray clean() { return {.Name = "md1", .Level = "raid1", .State = "[UU]", .Clean = true}; }
hw::RAIDArray degraded() { return {.Name = "md1", .Level = "raid1", .State = "[U_]", .Clean = false}; }
// The same state as degraded() with an activity added, so it meets two rules at once: the array is
// degraded and it is rebuilding.
hw::RAIDArray recovering() {
    return {.Name = "md1", .Level = "raid1", .State = "[U_]", .Clean = false, .Activity = "recovery"};
}
// Turns a fill level into free bytes of a volume of 10^12 bytes: 91 leaves 9 % or 90,000,000,000
// bytes free.
hw::Volume volumeAt(double pct, bool ro = false) {
    const int64_t total = 1'000'000'000'000;
    return {.Mount = "/srv", .TotalBytes = total, .FreeBytes = int64_t(double(total) * (100 - pct) / 100), .ReadOnly = ro};
}
// Known marks a real reading. The sleeping disk in the table below has it false, with no values to
// judge.
DiskFacts disk(int64_t realloc, int64_t pending, bool passed = true, int temp = 36) {
    return {.Health = {.Dev = "/dev/sdb", .Serial = "S2", .Passed = passed, .Reallocated = realloc, .Pending = pending,
                       .TempC = temp},
            .Known = true};
}

// One reading and the outcome it must have. The set is compared whole, so an alert that should not
// be open fails the step just like a missing one.
struct Minute {
    std::function<void(Facts&)> set;
    std::set<std::string> open;  // keys open after this step
};

struct Case {
    const char* name;
    std::vector<Minute> steps;
};

std::set<std::string> openKeys(const Book& b) { return b.OpenKeys(); }

TEST(Rules, OverTime) {
    const base::Time t0 = base::Time::fromUnix(1'800'000'000);
    // These helpers return functions that run later, so they capture their values by copy.
    auto raid = [](hw::RAIDArray a) { return [a](Facts& f) { f.RAID = {a}; }; };
    auto cpuTemp = [](double c) { return [c](Facts& f) { f.Temps = {{"cpu", c}, {"sda", 36}}; }; };
    auto space = [](double pct) { return [pct](Facts& f) { f.Volume = volumeAt(pct); }; };
    auto disks = [](DiskFacts d) { return [d](Facts& f) { f.Disks = {d}; }; };
    auto asleep = [](Facts& f) { f.Disks = {{.Health = {.Dev = "/dev/sdb"}, .Sleeping = true, .Known = false}}; };
    auto ups = [](std::string s) { return [s](Facts& f) { f.UPSStatus = s; }; };
    const std::set<std::string> none;
    // A condition opens at its first bad sample and closes at the third good one in a row. In the
    // first case two clean samples change nothing, and the third closes both alerts and opens
    // raid-rebuilt. For the temperature, 74 and 73 are below the line but don't count as good: if
    // they did, the first 71 would be the third good sample and close the alert, yet it stays open
    // until the third 71. In the volume case the last step is 50 % full, but one good sample is
    // not enough to close the two older alerts.
    const std::vector<Case> cases = {
        {"a degraded array opens at once and clears after three clean samples; the rebuild is told",
         {{raid(recovering()), {"raid-degraded:md1", "raid-rebuilding:md1"}},
          {raid(recovering()), {"raid-degraded:md1", "raid-rebuilding:md1"}},
          {raid(clean()), {"raid-degraded:md1", "raid-rebuilding:md1"}},
          {raid(clean()), {"raid-degraded:md1", "raid-rebuilding:md1"}},
          {raid(clean()), {"raid-rebuilt:md1"}},
          {raid(clean()), {"raid-rebuilt:md1"}}}},
        {"one clean sample between degraded ones does not flap",
         {{raid(degraded()), {"raid-degraded:md1"}},
          {raid(clean()), {"raid-degraded:md1"}},
          {raid(degraded()), {"raid-degraded:md1"}}}},
        {"a temperature at the line holds until clearly below it",
         {{cpuTemp(74), none},
          {cpuTemp(76), {"temp:cpu"}},
          {cpuTemp(74), {"temp:cpu"}},
          {cpuTemp(73), {"temp:cpu"}},
          {cpuTemp(71), {"temp:cpu"}},
          {cpuTemp(71), {"temp:cpu"}},
          {cpuTemp(71), none}}},
        {"disk sensors have the disk limit",
         {{[](Facts& f) { f.Temps = {{"drivetemp/temp1", 51}}; }, {"temp:drivetemp/temp1"}}}},
        {"the volume at 90 % warns, at 95 % also criticises, and read-only is its own alert",
         {{space(89.5), none},
          {space(91), {"volume-90"}},
          {space(96), {"volume-90", "volume-95"}},
          {space(94.5), {"volume-90", "volume-95"}},
          {[](Facts& f) { f.Volume = volumeAt(50, true); }, {"volume-90", "volume-95", "volume-readonly"}}}},
        {"bad sectors open; a sleeping disk is judged at its next waking reading",
         {{asleep, none},
          {disks(disk(112, 8)), {"smart-sectors:/dev/sdb"}},
          {disks(disk(0, 0, false)), {"smart-sectors:/dev/sdb", "smart-failed:/dev/sdb"}}}},
        {"the UPS on battery warns, low battery replaces it",
         {{ups("OL"), none}, {ups("OB"), {"ups-battery"}}, {ups("OB LB"), {"ups-battery", "ups-low"}}}},
        {"a failed or overdue backup, an exited app, a failed installer job",
         {{[&](Facts& f) {
               // The limit for a daily backup lies between the two ages: 47 hours is still in
               // time, 49 is overdue. b2 has also failed, so it opens two alerts. b3 failed too
               // but is switched off, so it opens none.
               f.Backups = {{.ID = "b1", .Name = "Photos", .Schedule = "daily", .Enabled = true, .LastStatus = "ok",
                             .LastOKStarted = t0 - 47h},
                            {.ID = "b2", .Name = "Docs", .Schedule = "daily", .Enabled = true,
                             .LastStatus = "failed", .LastMessage = "no route", .LastOKStarted = t0 - 49h},
                            {.ID = "b3", .Name = "Off", .Schedule = "hourly", .Enabled = false,
                             .LastStatus = "failed", .Created = t0 - 100h}};
               f.Apps = {{.ID = "navidrome", .Name = "Navidrome", .Exited = true}, {.ID = "x", .Name = "X"}};
               f.InstallerKind = "practice";
               f.InstallerErr = "read back differs";
           },
           {"backup-failed:b2", "backup-stale:b2", "app-exited:navidrome", "installer-failed"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new book without a file, so no open alert or count of good samples
        // carries over from the case before.
        Book book;
        base::Time at = t0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            // The facts start empty at each step too. What a step doesn't set is absent from that
            // reading, not kept from the last one.
            Facts f{.At = at};
            c.steps[i].set(f);
            (void)Step(book, f, Limits{});
            EXPECT_EQ(openKeys(book), c.steps[i].open);
            at = at + 1min;
        }
    }
}

TEST(Rules, AlertOpensOnceAndAcknowledgementHoldsUntilWorse) {
    Book book;
    base::Time at = base::Time::fromUnix(1'800'000'000);
    // Feeds one reading and returns what changed. The clock moves on before the return, so an
    // acknowledgement made after a step is stamped a minute later than its reading.
    auto step = [&](DiskFacts d) {
        Facts f{.At = at, .Disks = {d}};
        at = at + std::chrono::minutes(1);
        return Step(book, f, Limits{});
    };
    auto changes = step(disk(112, 8));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].What, Change::Opened);
    const std::string id = changes[0].Record.ID;
    // The alert is still open, but the same reading brings no new change, so nobody would be told
    // twice.
    EXPECT_TRUE(step(disk(112, 8)).empty());

    auto acked = book.Acknowledge(id, "owner", at);
    ASSERT_TRUE(acked);
    EXPECT_EQ(acked->AckBy, "owner");
    // An acknowledged alert stays quiet and keeps its name as long as the reading is no worse.
    EXPECT_TRUE(step(disk(112, 8)).empty());
    EXPECT_EQ(book.List().front().AckBy, "owner");

    // More sectors: told again, acknowledgement withdrawn, same alert.
    changes = step(disk(120, 8));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].What, Change::Raised);
    EXPECT_EQ(changes[0].Record.ID, id);
    EXPECT_EQ(book.List().front().AckBy, "");

    EXPECT_EQ(book.Acknowledge("nope", "owner", at).error().message(), "no such alert");
}

TEST(Rules, BookSurvivesARestart) {
    // A writable array, because mkdtemp puts the real name in place of the X's. The path is
    // therefore built only after the call.
    char tmpl[] = "/tmp/pelrin-alerts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/alerts.json";
    const base::Time at = base::Time::fromUnix(1'800'000'000);
    std::string id;
    {
        Book book(path);
        // The condition is handed to the book directly, without the rules. It is new, so it must
        // give a change, whose record holds the ID.
        auto c = book.Update({{.Key = "volume-95", .Severity = kCritical, .Topic = kTopicStorage, .Message = "full"}}, at);
        id = c.at(0).Record.ID;
        ASSERT_TRUE(book.Acknowledge(id, "owner", at));
    }
    Book again(path);
    ASSERT_TRUE(again.Load());
    auto list = again.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ID, id);
    EXPECT_EQ(list[0].AckBy, "owner");
    // Still open after the restart, so the next good samples can close this same alert and a bad
    // one doesn't open a second.
    EXPECT_TRUE(list[0].open());
    std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace pelrin::monitor
