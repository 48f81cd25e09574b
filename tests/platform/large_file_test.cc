// A file past 4 GiB and dated after 2038, as the box's 32-bit build must
// handle it: listed, counted and downloaded in ranges through the real server.
// The file is sparse, so it costs no disk space.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/time.h"
#include "support/agent.h"

namespace pelrin::test {
namespace {

constexpr int64_t kGiB = int64_t(1) << 30;
constexpr int64_t kSize = 5 * kGiB;
// 2040-06-01T12:00:00Z: past both the signed 32-bit limit of 2038 and the
// range of a 32-bit time_t.
constexpr int64_t kMtime = 2222164800;

// Eight-byte markers straddling the offsets where a 32-bit count would wrap
// (2 GiB signed, 4 GiB unsigned) and at the very end of the file.
struct Marker {
    int64_t offset;
    std::string bytes;
};
const Marker kMarkers[] = {
    {(int64_t(1) << 31) - 4, "TWO-GiB!"},
    {(int64_t(1) << 32) - 4, "FOUR-GiB"},
    {kSize - 8, "THE-END."},
};

struct LargeFile : ::testing::Test {
    TestAgent agent;
    ApiClient admin = agent.signedInAdmin();
    std::string path;

    void SetUp() override {
        ASSERT_EQ(admin.postJSON("/api/shares", base::Json{{"name", "Media"}}).status, 201);
        agent.dir.write("data/Media/notes.txt", "0123456789");
        path = agent.server.DataPath + "/Media/movie.mkv";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, kSize), 0);
        for (const auto& m : kMarkers) {
            ASSERT_EQ(::pwrite(fd, m.bytes.data(), m.bytes.size(), m.offset), ssize_t(m.bytes.size()));
        }
        const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
        ASSERT_EQ(::futimens(fd, times), 0);
        ASSERT_EQ(::close(fd), 0);
    }

    Reply download(std::vector<std::pair<std::string, std::string>> headers, const std::string& method = "GET") {
        return admin.send(method, "/api/files/download?path=Media/movie.mkv", "", std::move(headers));
    }
};

TEST_F(LargeFile, ListedWithItsFullSizeAndDate) {
    auto entries = agent.server.Files.List("Media", "");
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 2u);
    const files::Entry& movie = (*entries)[0];
    EXPECT_EQ(movie.Name, "movie.mkv");
    EXPECT_EQ(movie.Size, kSize);
    EXPECT_EQ(movie.Modified, base::Time::fromUnix(kMtime));

    // The listing's JSON as the console gets it.
    Reply r = admin.get("/api/files?path=Media");
    ASSERT_EQ(r.status, 200) << r.body;
    base::Json row = r.json()["entries"][0];
    EXPECT_EQ(row["name"], "movie.mkv");
    EXPECT_EQ(row["size"].get<int64_t>(), kSize);
    auto modified = base::parseRFC3339(row["modified"].get<std::string>());
    ASSERT_TRUE(modified) << row["modified"];
    EXPECT_EQ(*modified, base::Time::fromUnix(kMtime));
}

TEST_F(LargeFile, CountedInTheShareTotals) {
    auto totals = agent.server.Files.ShareStats("Media", 1000);
    EXPECT_EQ(totals.Files, 2);
    EXPECT_EQ(totals.Bytes, kSize + 10);

    Reply r = admin.get("/api/shares");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()[0]["bytes"].get<int64_t>(), kSize + 10);
}

TEST_F(LargeFile, RangesPastTwoAndFourGiB) {
    const std::string total = "/" + std::to_string(kSize);
    struct Case {
        std::string range, contentRange, body;
    } cases[] = {
        {"bytes=2147483644-2147483651", "bytes 2147483644-2147483651" + total, "TWO-GiB!"},
        {"bytes=4294967292-4294967299", "bytes 4294967292-4294967299" + total, "FOUR-GiB"},
        {"bytes=4294967296-4294967299", "bytes 4294967296-4294967299" + total, "-GiB"},
        {"bytes=5368709112-", "bytes 5368709112-5368709119" + total, "THE-END."},
        {"bytes=-4", "bytes 5368709116-5368709119" + total, "END."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        Reply r = download({{"Range", c.range}});
        ASSERT_EQ(r.status, 206) << r.body;
        EXPECT_EQ(r.header("Content-Range"), c.contentRange);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(r.body, c.body);
    }

    Reply past = download({{"Range", "bytes=5368709120-"}});
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.header("Content-Range"), "bytes *" + total);

    Reply two = download({{"Range", "bytes=2147483644-2147483651,5368709112-5368709119"}});
    ASSERT_EQ(two.status, 206);
    EXPECT_NE(two.body.find("Content-Range: bytes 2147483644-2147483651" + total + "\r\n\r\nTWO-GiB!\r\n"),
              std::string::npos)
        << two.body;
    EXPECT_NE(two.body.find("Content-Range: bytes 5368709112-5368709119" + total + "\r\n\r\nTHE-END.\r\n"),
              std::string::npos)
        << two.body;
}

TEST_F(LargeFile, WholeLengthAndDateInTheHeaders) {
    // HEAD answers with the headers of the whole file and sends no body.
    Reply head = download({}, "HEAD");
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(kSize));
    EXPECT_EQ(head.header("Last-Modified"), "Fri, 01 Jun 2040 12:00:00 GMT");
    EXPECT_TRUE(head.body.empty());

    EXPECT_EQ(download({{"If-Modified-Since", "Fri, 01 Jun 2040 12:00:00 GMT"}}).status, 304);
    EXPECT_EQ(download({{"If-Modified-Since", "Sat, 31 Dec 2039 23:59:59 GMT"}}, "HEAD").status, 200);
}

}  // namespace
}  // namespace pelrin::test
