// The trash, uploads over existing names, moves, copies and finding by name,
// on real folders, with both ways of resolving paths.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files/copy.h"
#include "files/find.h"
#include "files/share_dir.h"
#include "files/share_fixture.h"
#include "files/trash.h"

namespace pelrin::files {
namespace {

using TrashTest = ShareTest;

// Restoring never replaces: a missing parent folder is made again, and a taken name gets a number.
// The steps build on each other, since restoring the file is what makes the folder's name taken.
TEST_P(TrashTest, DeletedItemsComeBackWhereTheyWereWithoutReplacingAnything) {
    put("2024/beach.jpg", "old beach");
    put("2024/trip/day1.txt", "day one");
    ASSERT_TRUE(fs.Delete("Photos", "2024/beach.jpg"));
    ASSERT_TRUE(fs.Delete("Photos", "2024"));  // the folder the first item came from goes too
    auto items = ListTrash(fs, "Photos");
    ASSERT_TRUE(items) << items.error().message();
    ASSERT_EQ(items->size(), 2u);
    // The order matters below: index 0 is the folder and index 1 the file, and both restores use
    // this one listing.
    EXPECT_EQ((*items)[0].Path, "Photos/2024");  // most recent first
    EXPECT_TRUE((*items)[0].Dir);
    EXPECT_EQ((*items)[1].Path, "Photos/2024/beach.jpg");
    EXPECT_EQ((*items)[1].Kind, "image");
    EXPECT_EQ((*items)[1].Size, 9);
    EXPECT_LE(base::Time::now() - (*items)[1].DeletedAt, std::chrono::minutes(1));

    // The file first: its folder is recreated on the way.
    auto back = RestoreTrash(fs, "Photos", (*items)[1].Name);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, "Photos/2024/beach.jpg");
    EXPECT_EQ(read(at("2024/beach.jpg")), "old beach");
    // Then the folder, whose name is now taken: it comes back beside it, numbered.
    put("2024/new.txt", "new");
    // The listing from before the first restore still serves, because restoring one item leaves
    // the trash names of the others unchanged.
    back = RestoreTrash(fs, "Photos", (*items)[0].Name);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, "Photos/2024 (2)");
    // The old folder comes back whole under its new name and is not merged into the present
    // "2024", which keeps only its own files.
    EXPECT_EQ(read(at("2024 (2)/trip/day1.txt")), "day one");
    EXPECT_EQ(read(at("2024/new.txt")), "new");
    // A file whose name is taken keeps its extension after the number.
    ASSERT_TRUE(fs.Delete("Photos", "2024/beach.jpg"));
    put("2024/beach.jpg", "newer beach");
    items = ListTrash(fs, "Photos");
    ASSERT_EQ(items->size(), 1u);
    // The number goes before the extension, so the restored file is still recognised as an image
    // by its name.
    EXPECT_EQ(*RestoreTrash(fs, "Photos", (*items)[0].Name), "Photos/2024/beach (2).jpg");
    EXPECT_EQ(read(at("2024/beach.jpg")), "newer beach");
    EXPECT_TRUE(ListTrash(fs, "Photos")->empty());  // the record went with it
}

// Each folder name has 200 bytes, under the usual limit of 255, but the seven of them take 7 * 200
// * 6 = 8400 bytes once escaped. A record read through a small fixed buffer would be cut short and
// the item lost from the list.
TEST_P(TrashTest, ARecordOfALongPathFullOfEscapesStillReads) {
    std::string rel;
    for (int i = 0; i < 7; ++i) rel += std::string(200, '<') + "/";  // each "<" is six bytes in the record
    rel += "deep.txt";
    put(rel, "deep");
    ASSERT_TRUE(fs.Delete("Photos", rel));
    auto items = ListTrash(fs, "Photos");
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].Path, "Photos/" + rel);
}

// The first three rows give names that are not items: a path leading out of the trash, a record's
// own file name, and an item that does not exist. The last two give a real item with a target that
// is refused. A chosen folder must already exist, whereas the original folder is made again when
// it is gone.
TEST_P(TrashTest, RestoreIntoAChosenFolderAndRefusals) {
    put("a.txt", "A");
    put("keep/x", "");
    ASSERT_TRUE(fs.Delete("Photos", "a.txt"));
    const std::string name = ListTrash(fs, "Photos")->at(0).Name;
    struct Case {
        std::string name;
        std::optional<std::string_view> to;
        std::string error;
    } cases[] = {
        {"../Photos/keep", std::nullopt, "no such item in the trash"},
        {".20240101-000000-a.txt.json", std::nullopt, "no such item in the trash"},
        {"20240101-000000-missing", std::nullopt, "no such item in the trash"},
        {name, "missing", "folder not found"},
        {name, ".trash", "items in the trash are restored from the trash"},
    };
    for (const auto& c : cases) {
        auto r = RestoreTrash(fs, "Photos", c.name, c.to);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    // This works only because the refusals above left the item in the trash under the same name.
    EXPECT_EQ(*RestoreTrash(fs, "Photos", name, "keep"), "Photos/keep/a.txt");
    EXPECT_EQ(read(at("keep/a.txt")), "A");
}

// Saving over a file keeps both versions: the new one takes the name and the old one becomes a
// trash item, which then restores beside it as "notes (2).txt".
TEST_P(TrashTest, UploadOverAFileMovesTheOldOneToTheTrash) {
    put("notes.txt", "version one");
    ASSERT_TRUE(fs.Save("Photos", "", "notes.txt", stringReader("version two")));
    EXPECT_EQ(read(at("notes.txt")), "version two");
    auto items = ListTrash(fs, "Photos");
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].Path, "Photos/notes.txt");
    ASSERT_TRUE(RestoreTrash(fs, "Photos", (*items)[0].Name));
    EXPECT_EQ(read(at("notes (2).txt")), "version one");
    // A folder of that name is still refused, and nothing is left behind.
    put("folder/x", "");
    EXPECT_FALSE(fs.Save("Photos", "", "folder", stringReader("x")));
    EXPECT_EQ(tree(at("")).count(".trash/" + (*items)[0].Name), 0u);
}

// A deleted folder is one item whatever it holds, so "a" with its nested file, "b" and "c" make
// three. One goes by name and the purge takes the other two.
TEST_P(TrashTest, EmptyAndPurge) {
    put("a/deep/file", "x");
    put("b", "y");
    put("c", "z");
    for (const char* p : {"a", "b", "c"}) ASSERT_TRUE(fs.Delete("Photos", p));
    auto items = ListTrash(fs, "Photos");
    ASSERT_EQ(items->size(), 3u);
    // A name that is not in the trash is an error, not a count of zero.
    EXPECT_FALSE(EmptyTrash(fs, "Photos", {"20990101-000000-nothing"}));
    EXPECT_EQ(*EmptyTrash(fs, "Photos", {(*items)[0].Name}), 1);
    EXPECT_EQ(ListTrash(fs, "Photos")->size(), 2u);
    // Nothing deleted a moment ago is older than an hour ago; everything is older than tomorrow.
    EXPECT_EQ(PurgeTrash(fs, "Photos", base::Time::now() - std::chrono::hours(1)), 0);
    EXPECT_EQ(PurgeTrash(fs, "Photos", base::Time::now() + std::chrono::hours(24)), 2);
    EXPECT_TRUE(ListTrash(fs, "Photos")->empty());
    // The walk includes hidden names, so a leftover record would show. It also throws on a missing
    // folder, so the trash folder itself has to remain after it is emptied.
    EXPECT_EQ(tree(at(".trash")).size(), 0u);  // no records left behind either
    EXPECT_EQ(*EmptyTrash(fs, "Photos", {}), 0);
}

// First the trash itself is a link to the outside folder, then the chosen restore target is. Both
// must be refused by where the link leads, with the outside tree unchanged.
TEST_P(TrashTest, ATrashOrAFolderLeadingOutOfTheShareIsNeverUsed) {
    const auto before = tree(outside);
    link(outside, ".trash");
    EXPECT_EQ(ListTrash(fs, "Photos").error().message(), "path outside share");
    EXPECT_EQ(RestoreTrash(fs, "Photos", "secret.txt").error().message(), "path outside share");
    EXPECT_EQ(EmptyTrash(fs, "Photos", {}).error().message(), "path outside share");
    // PurgeTrash returns a plain count, so its refusal shows as 0. The cut-off lies in the future,
    // so age alone would spare nothing.
    EXPECT_EQ(PurgeTrash(fs, "Photos", base::Time::now() + std::chrono::hours(24)), 0);
    EXPECT_EQ(tree(outside), before);

    // unlink removes the link and not what it points to. With it gone, the next Delete can make a
    // real trash folder.
    ASSERT_EQ(::unlink(at(".trash").c_str()), 0);
    put("a.txt", "A");
    ASSERT_TRUE(fs.Delete("Photos", "a.txt"));
    link(outside, "out");
    const std::string name = ListTrash(fs, "Photos")->at(0).Name;
    EXPECT_EQ(RestoreTrash(fs, "Photos", name, "out").error().message(), "path outside share");
    EXPECT_EQ(tree(outside), before);
}

using CopyTest = ShareTest;

// Every row must fail and change nothing, as the later rows and the successful copy rely on the
// same folders. The "shortcut" row shows why comparing path texts is not enough: the link's path
// does not begin with "album", yet it leads inside it.
TEST_P(CopyTest, MovesAndCopiesNeverOverwriteNorGoIntoThemselves) {
    put("album/one.jpg", "1");
    put("album/sub/two.jpg", "2");
    put("other/one.jpg", "taken");
    link("album/sub", "shortcut");  // a link inside the share to a folder inside the album
    struct Case {
        std::string from, to;
        bool move;
        std::string error;
    } cases[] = {
        {"album", "album/sub", true, "cannot move a folder into itself"},
        {"album", "shortcut", true, "cannot move a folder into itself"},
        {"album", "album", false, "cannot copy a folder into itself"},
        {"album/one.jpg", "other", true, "a file with that name already exists"},
        {"album/one.jpg", "other", false, "a file with that name already exists"},
        {"missing", "other", true, "file not found"},
        {"album", "missing", false, "folder not found"},
        {"album", "album/one.jpg", false, "folder not found"},
    };
    for (const auto& c : cases) {
        Progress pr;
        auto r = Transfer(fs, {"Photos", c.from}, {"Photos", c.to}, c.move, pr);
        ASSERT_FALSE(r) << c.from << " -> " << c.to;
        EXPECT_EQ(r.error().message(), c.error) << c.from << " -> " << c.to;
        // The check made ahead of a transfer has to give the same message as the transfer itself,
        // so a caller can refuse early without a different answer.
        EXPECT_EQ(CheckTransfer(fs, {"Photos", c.from}, {"Photos", c.to}, c.move).error().message(), c.error);
    }
    EXPECT_EQ(read(at("other/one.jpg")), "taken");

    Progress pr;
    auto copied = Transfer(fs, {"Photos", "album"}, {"Photos", "other"}, false, pr);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(*copied, "Photos/other/album");
    EXPECT_EQ(tree(at("other/album")), tree(at("album")));
    // The album holds two files of one byte each, hence 2 files and 2 bytes. These are read before
    // the same Progress is handed to the next transfer.
    EXPECT_EQ(pr.Files, 2);
    EXPECT_EQ(pr.TotalBytes, 2);
    auto moved = Transfer(fs, {"Photos", "album/sub"}, {"Photos", ""}, true, pr);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(read(at("sub/two.jpg")), "2");
    EXPECT_FALSE(std::filesystem::exists(at("album/sub")));
}

// A rename cannot cross file systems, so this move has to copy everything and then remove the
// source.
TEST_P(CopyTest, AcrossFileSystemsTheCopyIsCompleteBeforeTheSourceGoes) {
    // A second share on another file system (a memory file system), reached
    // through the share folder being a link.
    const std::string other = "/dev/shm/pelrin-copy-" + std::to_string(getpid()) + "-" + resolverName({GetParam(), 0});
    std::filesystem::remove_all(other);
    std::filesystem::create_directories(other);
    ASSERT_EQ(symlink(other.c_str(), (fs.Root + "/Other").c_str()), 0);
    put("trip/a.txt", std::string(300000, 'a'));
    put("trip/deep/b.txt", "b");
    ASSERT_EQ(symlink("a.txt", at("trip/link").c_str()), 0);

    Progress pr;
    auto r = Transfer(fs, {"Photos", "trip"}, {"Other", ""}, true, pr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "Other/trip");
    EXPECT_EQ(read(other + "/trip/a.txt"), std::string(300000, 'a'));
    EXPECT_EQ(read(other + "/trip/deep/b.txt"), "b");
    // The link is copied as a link and not followed. It therefore adds no bytes but does count as
    // a file: 300000 + 1 bytes, and 3 files.
    EXPECT_TRUE(std::filesystem::is_symlink(other + "/trip/link"));
    EXPECT_FALSE(std::filesystem::exists(at("trip")));
    EXPECT_EQ(pr.Bytes, 300001);
    EXPECT_EQ(pr.TotalFiles, 3);
    // Nothing hidden is left behind in the target folder.
    for (auto& e : std::filesystem::directory_iterator(other)) EXPECT_EQ(e.path().filename(), "trip");

    // A copy stopped half-way leaves nothing at all.
    Progress stop;
    // Stop is set before the call, so the result does not depend on timing.
    stop.Stop = true;
    EXPECT_EQ(Transfer(fs, {"Other", "trip"}, {"Photos", ""}, false, stop).error().message(), "stopped");
    // The share was emptied by the move above, so any name here, hidden or not, would be a remnant
    // of the stopped copy or of the moved source.
    EXPECT_TRUE(tree(at("")).empty());
    std::filesystem::remove_all(other);
}

// Each row runs as a move and as a copy. Two messages are accepted because "../../outside" is
// cleaned to "outside", a folder the share does not have, while the links are refused for where
// they lead.
TEST_P(CopyTest, LinksAndDotsLeadingOutAreRefusedInEveryArgument) {
    const auto before = tree(outside);
    put("a.txt", "A");
    link(outside, "out");
    link(outside + "/secret.txt", "secret-link");
    struct Case {
        std::string from, to;
    } cases[] = {
        {"out/secret.txt", ""},
        {"secret-link", ""},
        {"a.txt", "out"},
        {"a.txt", "../../outside"},  // cleaned: stays inside, and there is no such folder
    };
    for (const auto& c : cases) {
        for (bool move : {true, false}) {
            Progress pr;
            auto r = Transfer(fs, {"Photos", c.from}, {"Photos", c.to}, move, pr);
            ASSERT_FALSE(r) << c.from << " -> " << c.to;
            EXPECT_TRUE(r.error().message() == "path outside share" || r.error().message() == "folder not found")
                << r.error().message();
        }
    }
    EXPECT_EQ(tree(outside), before);
    EXPECT_EQ(read(at("a.txt")), "A");
}

// Matching ignores case, and a folder with a hidden name is not entered, so the "beach" inside
// ".hidden" is never reported.
TEST_P(CopyTest, FindWalksBoundedAndSkipsHiddenNames) {
    put("2023/Beach.jpg", "");
    put("2024/beach-day.png", "");
    put("2024/.hidden/beach", "");
    put("zoo.jpg", "");
    ASSERT_TRUE(fs.Delete("Photos", "zoo.jpg"));
    put("beachy", "");
    std::vector<std::string> found;
    auto collect = [&](const Entry& e) {
        found.push_back(e.Path);
        return true;
    };
    auto t = Find(fs, "Photos", "", "BEACH", 20000, collect);
    ASSERT_TRUE(t);
    EXPECT_EQ(found, (std::vector<std::string>{"Photos/2023/Beach.jpg", "Photos/2024/beach-day.png", "Photos/beachy"}));
    EXPECT_FALSE(t->Truncated);
    found.clear();
    // The limit counts entries visited and not matches: a budget of 3 yields one match here, and
    // Truncated tells the caller that the walk stopped early.
    t = Find(fs, "Photos", "", "beach", 3, collect);  // the folder, 2023 and Beach.jpg
    EXPECT_EQ(found, std::vector<std::string>{"Photos/2023/Beach.jpg"});
    EXPECT_TRUE(t->Truncated);
    link(outside, "out");
    EXPECT_EQ(Find(fs, "Photos", "out", "secret", 100, collect).error().message(), "path outside share");
}

// The suite name comes from the TEST_P macro, so TrashTest and CopyTest each need their own line
// although both are aliases of the same fixture.
INSTANTIATE_TEST_SUITE_P(Resolvers, TrashTest, ::testing::Values(Resolution::Auto, Resolution::Walk), resolverName);
INSTANTIATE_TEST_SUITE_P(Resolvers, CopyTest, ::testing::Values(Resolution::Auto, Resolution::Walk), resolverName);

}  // namespace
}  // namespace pelrin::files
