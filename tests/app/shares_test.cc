/*
 * Checks the two ways shares get into a users::Store at start-up. syncShares() adopts folders
 * found directly under the data folder, and seedSimHousehold() creates the simulator's demo users,
 * shares and files. Both have to be repeatable: a second call on the same store must add nothing.
 * Tests use a real store and real folders in a temporary directory.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/shares.h"
#include "base/state_file.h"
#include "support/temp_dir.h"

namespace pelrin::app {
namespace {

// The state file lies under state/, outside the folders the tests scan, so it is not mistaken for
// a share. The store is moved out of the result, which makes the caller its owner.
std::unique_ptr<users::Store> openStore(const test::TempDir& dir) {
    auto s = users::Store::Open(dir.path() + "/state/users.json");
    EXPECT_TRUE(s);
    return std::move(*s);
}

std::vector<std::pair<std::string, std::string>> namesAndTones(const users::Store& store) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : store.Shares()) out.emplace_back(s.Name, s.Tone);
    return out;
}

TEST(ShareDiscovery, AdoptsNewTopLevelFoldersOnly) {
    test::TempDir dir;
    auto store = openStore(dir);
    // Exists before the scan, so the folder "media" has to be recognised as the same name in spite
    // of its case.
    ASSERT_TRUE(store->CreateShare({.Name = "Media"}).ok());
    const std::string data = dir.path() + "/data";
    // Nas_Prog, lost+found and .systemfile are skipped. That exclusion is exact about case, since
    // nas_prog is adopted, whereas the test for duplicates is not: photos is dropped after Photos.
    for (const char* folder : {"Photos", "Music", "Nas_Prog", "lost+found", ".systemfile", "media", "nas_prog",
                               "Bad!Name", "Zeta", "photos"})
        std::filesystem::create_directories(data + "/" + folder);
    dir.write("data/notes.txt", "x");
    // Neither a plain file nor a link to a folder may become a share, even though the link leads
    // to a real one.
    std::filesystem::create_directory_symlink(data + "/Music", data + "/LinkToMusic");

    ASSERT_TRUE(syncShares(*store, data));
    // Byte order: Bad!Name (refused, no tone used), Music, Photos, Zeta, nas_prog, photos (duplicate).
    std::vector<std::pair<std::string, std::string>> want = {
        {"Media", "amber"}, {"Music", "amber"}, {"Photos", "sky"}, {"Zeta", "sage"}, {"nas_prog", "rose"}};
    // Tones are handed out from the start of the list on a scan: Music gets amber although Media
    // already has it, and the next adopted folders get sky, sage and rose.
    EXPECT_EQ(namesAndTones(*store), want);

    // A second pass creates nothing.
    ASSERT_TRUE(syncShares(*store, data));
    EXPECT_EQ(namesAndTones(*store), want);
    for (const auto& s : store->Shares()) {
        if (s.Name != "Media") {
            EXPECT_EQ(s.Description, "Shared folder on this NAS");
        }
    }
}

TEST(ShareDiscovery, UnreadableDataFolderFails) {
    test::TempDir dir;
    auto store = openStore(dir);
    auto r = syncShares(*store, dir.path() + "/missing");
    ASSERT_FALSE(r);
    // The system error number must come through, so a caller can tell a missing folder from other
    // failures.
    EXPECT_EQ(r.error().errnum(), ENOENT);
}

TEST(SimSeed, DemoHouseholdOnceOnly) {
    test::TempDir dir;
    auto store = openStore(dir);
    const std::string shares = dir.path() + "/shares";
    ASSERT_TRUE(seedSimHousehold(*store, shares, "tulipgrove"));

    // Shares come back in the order they were created, whereas the users below come back sorted by
    // name.
    std::vector<std::pair<std::string, std::string>> want = {
        {"Family", "amber"}, {"Photos", "rose"}, {"Media", "sky"}, {"Documents", "sage"}, {"Backups", "lilac"}};
    EXPECT_EQ(namesAndTones(*store), want);
    std::vector<std::string> names;
    for (const auto& u : store->List()) names.push_back(u.Username);
    EXPECT_EQ(names, (std::vector<std::string>{"admin", "guest", "lena", "tomas"}));
    for (const auto& n : names) EXPECT_TRUE(store->Authenticate(n, "tulipgrove")) << n;
    auto lena = store->Authenticate("lena", "tulipgrove");
    EXPECT_EQ(lena->AccessTo("Photos"), "rw");
    EXPECT_EQ(lena->AccessTo("Media"), "ro");
    EXPECT_EQ(lena->AccessTo("Documents"), "none");
    EXPECT_EQ(lena->QuotaGB, 500);

    size_t files = 0;
    // Adds 1 for a regular file and 0 for a folder, so folders do not count towards the 34.
    for (auto& e : std::filesystem::recursive_directory_iterator(shares)) files += e.is_regular_file();
    EXPECT_EQ(files, 34u);
    EXPECT_EQ(*base::readFile(shares + "/Documents/notes.md"), "Pelrin OS simulator demo file: notes.md\n");
    // The text names the path inside the share, so "Family/" is not part of it.
    EXPECT_EQ(*base::readFile(shares + "/Family/Recipes/Grandma's dal.pdf"),
              "Pelrin OS simulator demo file: Recipes/Grandma's dal.pdf\n");
    struct stat st{};
    ASSERT_EQ(stat((shares + "/Documents/notes.md").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: owner may write, others may
    // read.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A restart on the same folders creates nothing: the store no longer needs setup.
    std::filesystem::remove(shares + "/Documents/notes.md");
    ASSERT_TRUE(seedSimHousehold(*store, shares, "tulipgrove"));
    EXPECT_EQ(store->Shares().size(), 5u);
    EXPECT_FALSE(std::filesystem::exists(shares + "/Documents/notes.md"));
}

TEST(SimSeed, ShortDemoPasswordFailsWithTheStoreError) {
    test::TempDir dir;
    auto store = openStore(dir);
    auto r = seedSimHousehold(*store, dir.path() + "/shares", "short");
    ASSERT_FALSE(r);
    // Five characters are too few for the store, and its message has to reach the caller
    // unchanged.
    EXPECT_EQ(r.error().message(), "password: at least 8 characters");
}

}  // namespace
}  // namespace pelrin::app
