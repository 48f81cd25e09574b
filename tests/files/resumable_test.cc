// The resumable upload store on real folders: a piece counts only once it
// is flushed, and a partial file never shows under its final name.

#include <cerrno>
#include <filesystem>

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

INSTANTIATE_TEST_SUITE_P(Resolvers, ResumableTest, ::testing::Values(Resolution::Auto, Resolution::Walk),
                         resolverName);

}  // namespace
}  // namespace pelrin::files
