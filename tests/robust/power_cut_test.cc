// Power cuts and failing disks under the two writers whose files count as
// saved: the state-file writer and the share store's upload. A disk that
// forgets everything not flushed stands in for the power cut (the agent
// killed with SIGKILL keeps the page cache, so only this shows a missing
// flush): a save that was acknowledged is whole after the cut, and a save
// whose disk failed at any step leaves the previous file as it was, no
// temporary file behind, and room for the next save.

#include <filesystem>
#include <functional>

#include "base/state_file.h"
#include "files/fs.h"
#include "robust.h"
#include "support/faulty_disk.h"

namespace pelrin::test::robust {
namespace {

namespace fs = std::filesystem;
using Step = FaultyDisk::Step;

struct Writer {
    const char* name;
    std::string file;  // below the test's folder
    std::function<base::Status(const std::string& root, const std::string& content)> save;
};

const Writer kWriters[] = {
    {"state file", "state/users.json",
     [](const std::string& root, const std::string& content) {
         return base::writeStateFile(root + "/state/users.json", content);
     }},
    {"upload", "Docs/report.txt",
     [](const std::string& root, const std::string& content) -> base::Status {
         fs::create_directories(root + "/Docs");
         bool sent = false;
         auto r = files::FS{root}.Save("Docs", "", "report.txt", [&](char* buf, size_t len) -> base::Result<size_t> {
             if (sent) return size_t{0};
             sent = true;
             const size_t n = std::min(len, content.size());
             std::copy_n(content.data(), n, buf);
             return n;
         });
         if (!r) return base::fail(r.error());
         return {};
     }},
};

// Names in the file's folder other than the file itself (and the share's
// trash, which keeps the file an upload replaced).
std::vector<std::string> leftovers(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
        if (e.path() != path && e.path().filename() != ".trash") out.push_back(e.path().filename().string());
    return out;
}

TEST(PowerCut, AnAcknowledgedSaveIsWholeAfterTheCut) {
    for (const auto& w : kWriters) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        FaultyDisk disk;
        const std::string path = dir.path() + "/" + w.file;
        // Once for a new file, once replacing a saved one.
        ASSERT_TRUE(w.save(dir.path(), "first version"));
        disk.PowerCut();
        EXPECT_EQ(readText(path), "first version");
        ASSERT_TRUE(w.save(dir.path(), "second, longer version"));
        disk.PowerCut();
        EXPECT_EQ(readText(path), "second, longer version");
        EXPECT_EQ(leftovers(path), std::vector<std::string>{});
    }
}

TEST(PowerCut, AFailedStepLeavesThePreviousFile) {
    const struct {
        Step step;
        int err;
    } cases[] = {
        {Step::Write, ENOSPC},  {Step::Write, EIO},  {Step::Sync, ENOSPC},    {Step::Sync, EIO},
        {Step::Rename, ENOSPC}, {Step::Rename, EIO}, {Step::SyncDir, ENOSPC}, {Step::SyncDir, EIO},
    };
    for (const auto& w : kWriters) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << w.name << ", step " << static_cast<int>(c.step) << ", errno " << c.err);
            TempDir dir;
            FaultyDisk disk;
            const std::string path = dir.path() + "/" + w.file;
            ASSERT_TRUE(w.save(dir.path(), "saved before"));

            disk.Fail(c.step, c.err);
            auto r = w.save(dir.path(), "never acknowledged");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().errnum(), c.err) << r.error().message();
            EXPECT_EQ(leftovers(path), std::vector<std::string>{});
            disk.PowerCut();
            EXPECT_EQ(readText(path), "saved before");

            ASSERT_TRUE(w.save(dir.path(), "saved after"));
            disk.PowerCut();
            EXPECT_EQ(readText(path), "saved after");
        }
    }
}

// What a cut in the middle of an upload leaves (its temporary file) is gone
// once the agent is back, before it serves anything.
TEST(PowerCut, TheAgentSweepsUnfinishedUploadsAtStartUp) {
    TempDir dir;
    {
        SimAgent first(dir.path());
        ASSERT_TRUE(first.ready());
        first.kill();
    }
    std::string share;
    for (const auto& e : fs::directory_iterator(dir.path() + "/sim-data/shares")) {
        if (e.is_directory()) share = e.path().string();
    }
    ASSERT_FALSE(share.empty());
    dir.write(fs::relative(share, dir.path()).string() + "/.upload-1234", "half an upload");
    dir.write(fs::relative(share, dir.path()).string() + "/folder/.upload-99", "another");

    SimAgent again(dir.path());
    ASSERT_TRUE(again.ready());
    EXPECT_FALSE(fs::exists(share + "/.upload-1234"));
    EXPECT_FALSE(fs::exists(share + "/folder/.upload-99"));
    EXPECT_TRUE(fs::is_directory(share + "/folder"));
    again.kill();
}

}  // namespace
}  // namespace pelrin::test::robust
