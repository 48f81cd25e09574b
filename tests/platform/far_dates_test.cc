// Times past 2262, where seconds times 10^9 no longer fit 64 bits: a file
// dated 2300 is listed and served with its own date, and the latest date a
// client can send (9999) compares as a date, through the real server.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/time.h"
#include "support/agent.h"

namespace pelrin::test {
namespace {

// Checks base::Time on its own from year 1 to 9999, then gives real files such dates and reads
// them back through the agent's HTTP interface. The FarDates tests start with a share "Docs" made
// in SetUp; dated puts a file in it and sets its time on disk, after which the listing and
// download replies are compared with that time.
TEST(Time, KeptWholeToTheYear9999) {
    const struct {
        int64_t sec, nsec;
        std::string text;
    } cases[] = {
        {9223372036, 854775807, "2262-04-11T23:47:16.854775807Z"},  // the last int64 nanosecond
        {9223372037, 0, "2262-04-11T23:47:17Z"},
        {10413792000, 500, "2300-01-01T00:00:00.0000005Z"},
        {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
        {-62135596799, 0, "0001-01-01T00:00:01Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Seconds and nanoseconds must stay separate: 10413792000 s is about 1.04e19 ns, while an
        // int64 ends near 9.22e18.
        const base::Time t = base::Time::fromUnix(c.sec, c.nsec);
        EXPECT_EQ(t.unixSeconds(), c.sec);
        EXPECT_EQ(t.nanos(), c.nsec);
        EXPECT_EQ(base::formatRFC3339(t), c.text);
        EXPECT_EQ(base::parseRFC3339(c.text), t);
    }
    const base::Time y2300 = base::Time::fromUnix(10413792000);
    const base::Time y9999 = base::Time::fromUnix(253402300799);
    EXPECT_LT(y2300, y9999);
    EXPECT_EQ(y2300 + std::chrono::seconds(1), base::Time::fromUnix(10413792001));
    // Taking one nanosecond from a whole second borrows: the seconds drop by one and the
    // nanoseconds become 999999999.
    EXPECT_EQ(y2300 - std::chrono::nanoseconds(1), base::Time::fromUnix(10413791999, 999999999));
    // Further apart than int64 nanoseconds reach: the difference saturates.
    EXPECT_EQ(y9999 - y2300, base::Duration::max());
    // The same gap the other way, about -2.4e20 ns, stops at the lower limit instead of wrapping
    // to a positive value.
    EXPECT_EQ(y2300 - y9999, base::Duration::min());
}

struct FarDates : ::testing::Test {
    TestAgent agent;
    // Initialized from agent, so it must be declared after it.
    ApiClient admin = agent.signedInAdmin();

    // A file of the share "Docs" dated sec.
    void dated(const std::string& name, int64_t sec) {
        const std::string path = agent.dir.write("data/Docs/" + name, "content of " + name);
        // Access time first, then modification time.
        const timespec times[2] = {{sec, 0}, {sec, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    Reply download(const std::string& name, std::vector<std::pair<std::string, std::string>> headers) {
        return admin.send("GET", "/api/files/download?path=Docs/" + name, "", std::move(headers));
    }
    void SetUp() override { ASSERT_EQ(admin.postJSON("/api/shares", base::Json{{"name", "Docs"}}).status, 201); }
};

TEST_F(FarDates, AFileDated2300IsListedAndServedWithItsDate) {
    constexpr int64_t k2300 = 10413792000;  // 2300-01-01T00:00:00Z, a Monday
    dated("future.txt", k2300);

    Reply list = admin.get("/api/files?path=Docs");
    ASSERT_EQ(list.status, 200) << list.body;
    const base::Json rows = base::Json::parse(list.body)["entries"];
    ASSERT_EQ(rows.size(), 1u) << list.body;
    EXPECT_EQ(base::parseRFC3339(rows[0]["modified"].get<std::string>()), base::Time::fromUnix(k2300));

    Reply r = download("future.txt", {});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Last-Modified"), "Mon, 01 Jan 2300 00:00:00 GMT");
    // A date equal to the file's counts as not modified; one second earlier, below, brings the
    // whole file again.
    EXPECT_EQ(download("future.txt", {{"If-Modified-Since", "Mon, 01 Jan 2300 00:00:00 GMT"}}).status, 304);
    EXPECT_EQ(download("future.txt", {{"If-Modified-Since", "Sun, 31 Dec 2299 23:59:59 GMT"}}).status, 200);
}

TEST_F(FarDates, ConditionsDatedInTheYear9999CompareAsDates) {
    dated("today.txt", 1735689600);  // 2025-01-01
    const std::string last = "Fri, 31 Dec 9999 23:59:59 GMT";
    EXPECT_EQ(download("today.txt", {{"If-Modified-Since", last}}).status, 304);
    // The opposite condition: a file from 2025 has not changed since 9999, so the download goes
    // ahead.
    EXPECT_EQ(download("today.txt", {{"If-Unmodified-Since", last}}).status, 200);
    // The same instant in the asctime form that HTTP also accepts.
    EXPECT_EQ(download("today.txt", {{"If-Modified-Since", "Fri Dec 31 23:59:59 9999"}}).status, 304);
}

}  // namespace
}  // namespace pelrin::test
