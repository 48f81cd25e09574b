// The resumable upload store on real folders: a piece counts only once it
// is flushed, and a partial file never shows under its final name.

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "files/resumable.h"
#include "share_fixture.h"

namespace pelrin::files {
namespace {

class ResumableTest : public ShareTest {
protected:
    base::Time now = base::Time::fromUnix(1700000000);
    Resumables store{&fs, [this] { return now; }};
};

TEST_P(ResumableTest, APieceCountsOnlyOnceItIsFlushed) {
    std::filesystem::create_directories(at("in"));
    auto up = store.Create("u1", "Photos", "in", "a.bin", 6, "");
    ASSERT_TRUE(up) << up.error().message();

    store.Flush = [](int) {
        errno = EIO;
        return -1;
    };
    auto failed = store.Append(up->Id, "u1", 0, stringReader("abc"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().errnum(), EIO);
    EXPECT_EQ(store.Get(up->Id, "u1")->Offset, 0u);

    int flushed = 0;
    store.Flush = [&](int fd) {
        ++flushed;
        return ::fdatasync(fd);
    };
    // The bytes of the failed piece are not counted: the same offset again.
    auto first = store.Append(up->Id, "u1", 0, stringReader("abc"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->Upload.Offset, 3u);
    EXPECT_FALSE(std::filesystem::exists(at("in/a.bin")));
    auto last = store.Append(up->Id, "u1", 3, stringReader("def"));
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->Upload.Finished);
    EXPECT_EQ(flushed, 2);
    EXPECT_EQ(read(at("in/a.bin")), "abcdef");
    EXPECT_EQ(tree(at("in")).size(), 1u);  // no partial file left
}

// The records outlive the agent: a new store on the same state file goes
// on where the old one stopped, and removes what expired meanwhile.
TEST_P(ResumableTest, UploadsGoOnAfterARestartAndStillExpire) {
    std::filesystem::create_directories(at("in"));
    const std::string state = tmp.path() + "/state/uploads.json";
    std::string keep, expire;
    {
        Resumables before(&fs, [this] { return now; }, state);
        before.SaveEvery = 2;
        auto a = before.Create("u1", "Photos", "in", "a.bin", 4, "filename YS5iaW4=");
        auto b = before.Create("u1", "Photos", "in", "b.bin", 4, "");
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(before.Append(a->Id, "u1", 0, stringReader("ab")));
        ASSERT_TRUE(before.Append(b->Id, "u1", 0, stringReader("x")));  // under SaveEvery: not written
        keep = a->Id;
        expire = b->Id;
    }
    // A piece that was written but never flushed and counted.
    {
        std::ofstream f(at("in/.upload-" + keep), std::ios::app);
        f << "junk";
    }
    Resumables after(&fs, [this] { return now; }, state);
    ASSERT_TRUE(after.Load());
    auto a = after.Get(keep, "u1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Offset, 2u);
    EXPECT_EQ(a->Metadata, "filename YS5iaW4=");
    EXPECT_EQ(after.Get(expire, "u1")->Offset, 0u);  // sent again from the offset last written
    ASSERT_TRUE(after.Append(keep, "u1", 2, stringReader("cd")));
    EXPECT_EQ(read(at("in/a.bin")), "abcd");

    now = now + std::chrono::hours(25);
    Resumables later(&fs, [this] { return now; }, state);
    ASSERT_TRUE(later.Load());
    EXPECT_FALSE(later.Get(expire, "u1"));
    EXPECT_FALSE(std::filesystem::exists(at("in/.upload-" + expire)));
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ResumableTest, ::testing::Values(Resolution::Auto, Resolution::Walk),
                         resolverName);

}  // namespace
}  // namespace pelrin::files
