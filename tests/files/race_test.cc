// A household member who can make symbolic links swaps a folder of the
// share for a link to outside it, over and over, while the agent works
// under that folder. Whatever interleaving happens, nothing outside the
// share may be read, created, moved or removed.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "files/copy.h"
#include "files/share_fixture.h"
#include "files/trash.h"

namespace pelrin::files {
namespace {

using RaceTest = ShareTest;

TEST_P(RaceTest, SwappingAFolderForALinkNeverLeadsOutside) {
    put("d/inside.txt", "inside");
    tmp.write("outside/inside.txt", "SECRET");  // what a redirected open would find
    link(outside, "l");
    const auto before = tree(outside);

    // RENAME_EXCHANGE swaps the two names atomically: "d" is at every
    // moment either the folder or the link. A jthread, so that a failed
    // assertion that leaves the test early still stops and joins it.
    std::jthread swapper([d = at("d"), l = at("l")](std::stop_token stop) {
        long swaps = 0;
        do {
            if (renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        } while (!stop.stop_requested() || swaps == 0);
    });

    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        if (auto f = fs.Open("Photos", "d/inside.txt")) {
            char buf[16] = {};
            ASSERT_EQ(::read(f->File.get(), buf, sizeof buf - 1), 6);
            ASSERT_STREQ(buf, "inside");
        }
        (void)fs.Save("Photos", "d", "up" + n, stringReader("x"));
        (void)fs.Mkdir("Photos", "d", "m" + n);
        (void)fs.Rename("Photos", "d/m" + n, "r" + n);
        Progress pr;
        (void)Transfer(fs, {"Photos", "d/up" + n}, {"Photos", "d/r" + n}, true, pr);
        (void)Transfer(fs, {"Photos", "d/inside.txt"}, {"Photos", "d/r" + n}, false, pr);
        (void)Transfer(fs, {"Photos", "d/r" + n}, {"Photos", "d"}, true, pr);
        (void)fs.Delete("Photos", "d/up" + n);
        (void)fs.Delete("Photos", "d/r" + n);
        // Back where it was (through "d", whatever "d" is right now) or into a folder of d.
        if (auto items = ListTrash(fs, "Photos"); items && !items->empty()) {
            (void)RestoreTrash(fs, "Photos", items->front().Name);
            if (items->size() > 1) (void)RestoreTrash(fs, "Photos", items->back().Name, std::string_view("d"));
        }
        if (auto list = fs.List("Photos", "d")) {
            for (const auto& e : *list) ASSERT_NE(e.Name, "secret.txt");
        }
    }
    swapper.request_stop();
    swapper.join();

    EXPECT_EQ(tree(outside), before);
    for (const char* where : {"d", "l"}) {
        if (!std::filesystem::is_symlink(at(where))) {
            EXPECT_EQ(read(at(where) + "/inside.txt"), "inside");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Resolvers, RaceTest, ::testing::Values(Resolution::Auto, Resolution::Walk),
                         resolverName);

}  // namespace
}  // namespace pelrin::files
