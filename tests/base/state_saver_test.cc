// Saves written outside their owner's lock still reach the disk in the
// order of the changes: a late commit of an early change never puts the
// earlier state back over a later one.

#include "base/state_saver.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/state_file.h"
#include "support/faulty_disk.h"
#include "support/temp_dir.h"

namespace pelrin::base {
namespace {

TEST(StateSaver, ALaterStateIsNeverOverwrittenByAnEarlierOne) {
    test::TempDir dir;
    const std::string path = dir.path() + "/state.json";
    StateSaver saver(path, 0700);

    const uint64_t one = saver.Stage("one");
    const uint64_t two = saver.Stage("two");
    ASSERT_TRUE(saver.Commit(two));
    ASSERT_TRUE(saver.Commit(one));  // covered by the later write
    EXPECT_EQ(*readFile(path), "two");

    // The commits of many writers, each change staged in order, race to the
    // (slow) disk: the file ends with the last change.
    test::FaultyDisk disk;
    disk.Delay(std::chrono::milliseconds(1));
    std::mutex owner;
    int changes = 0;
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                uint64_t ticket;
                {
                    std::lock_guard lk(owner);
                    ticket = saver.Stage("change " + std::to_string(++changes));
                }
                EXPECT_TRUE(saver.Commit(ticket));
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(*readFile(path), "change 80");
    // Writers shared writes: fewer flushes than changes.
    EXPECT_LT(disk.Calls(test::FaultyDisk::Step::Sync), 80);
}

TEST(StateSaver, AFailedWriteIsReportedAndTheNextCommitWritesTheNewest) {
    test::TempDir dir;
    const std::string path = dir.path() + "/state.json";
    StateSaver saver(path, 0700);
    test::FaultyDisk disk;
    disk.Fail(test::FaultyDisk::Step::Sync, ENOSPC);
    const uint64_t one = saver.Stage("one");
    auto r = saver.Commit(one);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errnum(), ENOSPC);
    EXPECT_FALSE(readFile(path));
    // A retry of the same change writes it now.
    ASSERT_TRUE(saver.Commit(one));
    EXPECT_EQ(*readFile(path), "one");
}

}  // namespace
}  // namespace pelrin::base
