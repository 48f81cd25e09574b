// The hourly keeper removes from every share's trash what was deleted more
// than 30 days ago, and nothing younger.

#include <gtest/gtest.h>

#include "app/trash_purge.h"
#include "files/trash.h"
#include "support/temp_dir.h"

namespace pelrin::app {
namespace {

TEST(TrashKeeper, RemovesWhatWasDeletedMoreThanThirtyDaysAgo) {
    test::TempDir dir;
    auto store = users::Store::Open(dir.path() + "/state/users.json");
    ASSERT_TRUE(store);
    for (const char* s : {"Photos", "Family"}) ASSERT_TRUE((*store)->CreateShare({.Name = s}).ok());
    const files::FS fs{.Root = dir.path() + "/data"};
    dir.write("data/Photos/old.jpg", "o");
    dir.write("data/Family/young.txt", "y");
    ASSERT_TRUE(fs.Delete("Photos", "old.jpg"));
    ASSERT_TRUE(fs.Delete("Family", "young.txt"));

    const base::Time now = base::Time::now();
    PurgeTrashes(fs, **store, now + std::chrono::hours(24 * 29));
    EXPECT_EQ(files::ListTrash(fs, "Photos")->size(), 1u);
    PurgeTrashes(fs, **store, now + std::chrono::hours(24 * 31));
    EXPECT_TRUE(files::ListTrash(fs, "Photos")->empty());
    EXPECT_TRUE(files::ListTrash(fs, "Family")->empty());
}

}  // namespace
}  // namespace pelrin::app
