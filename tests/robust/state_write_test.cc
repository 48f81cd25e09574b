// A state write that fails half-way (the file-size limit stands in for a
// full disk, so this runs without root): the error names the temporary
// file, the previous state file keeps its bytes, and no temporary file is
// left to hold the space the next save needs.

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "base/state_file.h"
#include "robust.h"

namespace pelrin::test::robust {
namespace {

TEST(StateWrite, FailedWriteRemovesItsTemporaryFile) {
    TempDir dir;
    const std::string path = dir.path() + "/users.json";
    ASSERT_TRUE(base::writeStateFile(path, "{\"old\": true}"));

    // Writes past 64 bytes fail with EFBIG instead of ending the process.
    struct sigaction ignore{}, saved{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved);
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = base::writeStateFile(path, std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &saved, nullptr);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errnum(), EFBIG);
    EXPECT_NE(r.error().message().find("users.json.tmp"), std::string::npos) << r.error().message();
    EXPECT_EQ(readText(path), "{\"old\": true}");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    // And the next save goes through.
    ASSERT_TRUE(base::writeStateFile(path, "{\"new\": true}"));
    EXPECT_EQ(readText(path), "{\"new\": true}");
}

}  // namespace
}  // namespace pelrin::test::robust
