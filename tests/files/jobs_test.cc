// The table of background moves and copies: bounded, private to its owner,
// and waiting for its threads when it goes.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "files/jobs.h"

namespace pelrin::files {
namespace {

TEST(Jobs, AtMostFourRunAndOnlyTheirOwnerSeesThem) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    auto blocked = [&](Progress& pr, std::vector<std::string>& paths) -> base::Status {
        pr.TotalFiles = 1;
        std::unique_lock lk(m);
        // Polled as well: a table going away stops its jobs without notifying us.
        while (!release && !pr.Stop) cv.wait_for(lk, std::chrono::milliseconds(5));
        if (pr.Stop) return base::fail("stopped");
        paths.push_back("Photos/done");
        return {};
    };
    Jobs jobs;
    std::vector<std::string> ids;
    for (size_t i = 0; i < Jobs::kMaxRunning; ++i) {
        auto j = jobs.Start("u_owner", "copy", blocked);
        ASSERT_TRUE(j);
        ids.push_back(j->ID);
    }
    auto refused = jobs.Start("u_other", "move", blocked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "too many moves and copies are running; wait for one to finish");
    EXPECT_FALSE(jobs.Get(ids[0], "u_other"));
    EXPECT_FALSE(jobs.Stop(ids[0], "u_other"));
    EXPECT_EQ(jobs.Get(ids[0], "u_owner")->State, "running");
    EXPECT_TRUE(jobs.Stop(ids[1], "u_owner"));
    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    for (int i = 0; i < 1000 && jobs.Get(ids[0], "u_owner")->State == "running"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto done = jobs.Get(ids[0], "u_owner");
    EXPECT_EQ(done->State, "done");
    EXPECT_EQ(done->Paths, std::vector<std::string>{"Photos/done"});
    EXPECT_EQ(done->TotalFiles, 1);
    for (int i = 0; i < 1000 && jobs.Get(ids[1], "u_owner")->State == "running"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(jobs.Get(ids[1], "u_owner")->Error, "stopped");
    // Room again once they have finished.
    EXPECT_TRUE(jobs.Start("u_other", "move", [](Progress&, std::vector<std::string>&) { return base::Status(); }));
}

}  // namespace
}  // namespace pelrin::files
