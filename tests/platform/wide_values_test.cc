// Sizes above 4 GiB and times after 2038 wherever the agent keeps, parses
// or writes them: the box is 32-bit, where a long, a size_t or a time_t of
// the old ABI would silently wrap.

#include <sys/types.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backup/job.h"
#include "backup/runner.h"
#include "base/json.h"
#include "base/time.h"
#include "checks/backup.h"
#include "checks/checks.h"
#include "hw/linux.h"
#include "hw/tree.h"
#include "support/agent.h"

namespace pelrin::test {
namespace {

// The build asks for 64-bit file offsets and times on every target; without
// them the 32-bit build would link the old stat, lseek and time calls.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) == 8, "build with _TIME_BITS=64");

constexpr int64_t kGiB = int64_t(1) << 30;

TEST(Time, After2038FormattedAndParsed) {
    struct Case {
        int64_t sec, nsec;
        std::string text;
    } cases[] = {
        {2147483647, 0, "2038-01-19T03:14:07Z"},  // the last second of a signed 32-bit time_t
        {2147483648, 0, "2038-01-19T03:14:08Z"},
        {2222164800, 500000000, "2040-06-01T12:00:00.5Z"},
        {4294967296, 0, "2106-02-07T06:28:16Z"},  // past an unsigned 32-bit count as well
        {9223372035, 0, "2262-04-11T23:47:15Z"},  // the last whole second an int64 of nanoseconds holds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const base::Time t = base::Time::fromUnix(c.sec, c.nsec);
        EXPECT_EQ(base::formatRFC3339(t), c.text);
        EXPECT_EQ(base::parseRFC3339(c.text), t);
    }
    EXPECT_EQ(base::parseRFC3339("2040-06-01T14:00:00+02:00"), base::Time::fromUnix(2222164800));
}

TEST(Time, After2038InTheLocalZone) {
    // A zone rule glibc knows without zone files: Central European, summer
    // time from the last Sunday of March. localtime of a 32-bit time_t
    // fails for 2040 and would leave the offset at zero.
    const char* old = std::getenv("TZ");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    const base::Time summer = base::Time::fromUnix(2222164800);  // 2040-06-01T12:00:00Z
    const base::Time winter = base::Time::fromUnix(4294967296);  // 2106-02-07T06:28:16Z
    const std::string s = base::formatRFC3339Local(summer);
    const std::string w = base::formatRFC3339Local(winter);
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(s, "2040-06-01T14:00:00+02:00");
    EXPECT_EQ(w, "2106-02-07T07:28:16+01:00");
    EXPECT_EQ(base::parseRFC3339(s), summer);
    EXPECT_EQ(base::parseRFC3339(w), winter);
}

TEST(Volume, AboveFourTerabytesInTheSystemReply) {
    TestAgent agent;
    agent.probe.totalBytes = 16'000'900'169'728;
    agent.probe.freeBytes = 9'876'543'210'987;
    ApiClient admin = agent.signedInAdmin();
    Reply r = admin.get("/api/system");
    ASSERT_EQ(r.status, 200) << r.body;
    const base::Json v = r.json()["volume"];
    EXPECT_EQ(v["totalBytes"].get<int64_t>(), 16'000'900'169'728);
    EXPECT_EQ(v["freeBytes"].get<int64_t>(), 9'876'543'210'987);

    const std::string text = base::dumpJSON(base::Json(hw::Volume{"/srv/pelrin", 24'000'000'000'000, 5 * kGiB, false}));
    EXPECT_NE(text.find(R"("totalBytes":24000000000000,"freeBytes":5368709120)"), std::string::npos) << text;
}

TEST(Flash, PartitionSizesPastTwoGiB) {
    hw::testing::Tree t;
    t.write("proc/mtd",
            "dev:    size   erasesize  name\n"
            "mtd0: 80000000 00020000 \"two\"\n"
            "mtd1: 100000000 00020000 \"four\"\n"
            "mtd2: 180000000 00020000 \"six\"\n");
    auto [parts, r] = hw::Linux(t.root()).MTDPartitions();
    ASSERT_EQ(parts.size(), 3u) << r.Err;
    EXPECT_EQ(parts[0].Size, 2 * kGiB);
    EXPECT_EQ(parts[1].Size, 4 * kGiB);
    EXPECT_EQ(parts[2].Size, 6 * kGiB);
    EXPECT_NE(base::dumpJSON(base::Json(parts[2])).find(R"("size":6442450944)"), std::string::npos);

    checks::BackupRecord rec;
    rec.Parts = {checks::BackupPart{.Dev = "mtd1", .Bytes = 4 * kGiB}, checks::BackupPart{.Dev = "mtd2", .Bytes = 6 * kGiB}};
    EXPECT_EQ(rec.TotalBytes(), 10 * kGiB);
    EXPECT_EQ(base::Json(rec.Parts[1])["bytes"].get<int64_t>(), 6 * kGiB);
    EXPECT_EQ(checks::HumanBytes(10 * kGiB), "10.7 GB");
    EXPECT_EQ(checks::HumanBytes(16'000'900'169'728), "16.0 TB");
}

TEST(Backup, ByteCountsPastFourGiB) {
    // Two shares' rsync statistics, summed.
    backup::Result res;
    const std::string stats =
        "Number of regular files transferred: 2\n"
        "Total transferred file size: 6,442,450,945 bytes\n";
    backup::addStats(stats, res);
    backup::addStats(stats, res);
    EXPECT_EQ(res.Files, 4);
    EXPECT_EQ(res.Bytes, 12'884'901'890);

    // A run as the state file keeps it.
    backup::Run run;
    run.ID = "0123456789ab";
    run.JobID = "ba9876543210";
    run.Started = base::Time::fromUnix(2222164800);
    run.Finished = base::Time::fromUnix(2222168400);
    run.Status = "ok";
    run.Bytes = res.Bytes;
    run.Files = res.Files;
    const base::Json j = run;
    EXPECT_EQ(j["bytes"].get<int64_t>(), 12'884'901'890);
    EXPECT_EQ(j["started"], "2040-06-01T12:00:00Z");
    const backup::Run back = base::Json::parse(base::dumpJSON(j)).get<backup::Run>();
    EXPECT_EQ(back.Bytes, run.Bytes);
    EXPECT_EQ(back.Started, run.Started);
    EXPECT_EQ(back.Finished, run.Finished);
}

}  // namespace
}  // namespace pelrin::test
