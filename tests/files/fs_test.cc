/*
 * Exercises the file operations of FS on a real directory tree, in two groups. The first plants
 * symbolic links in the share and demands that nothing outside it is reached or changed; the
 * second covers ordinary results, errors and leftovers on disk. Tests prepare the tree with put
 * and link, call fs, and then usually look at the disk itself, so a wrong effect shows even when
 * the returned value looks right. Both groups run once per listed Resolution value, so an
 * expectation has to hold for either one. Refusals by rule are mostly told apart by their message,
 * system failures by errnum.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/json.h"
#include "files/share_fixture.h"

namespace pelrin::files {
namespace {

namespace sfs = std::filesystem;


// Escaping links: absolute, relative, and one that names a file.
constexpr const char* kLinks[] = {"abs", "rel", "file"};

// Keeps a snapshot of the outside folder for the length of each test, so a test that only checks
// return values still fails if an operation reached through a link.
class ContainmentTest : public ShareTest {
protected:
    // The base SetUp has to come first, because the links below are built from the paths it
    // provides. The snapshot comes last, once the whole scene is in place.
    void SetUp() override {
        ShareTest::SetUp();
        put("inside.txt", "inside");
        put("2024/a.jpg", "jpeg");
        link(outside, "abs");
        // Relative targets count from the folder holding the link: from Photos, the first ".."
        // reaches the root and the second its parent, where outside lies beside the root.
        link("../../outside", "rel");
        link(outside + "/secret.txt", "file");
        link("2024", "alias");                  // relative, inside
        link(at("2024"), "absalias");           // absolute, inside
        // Here the climb starts in 2024, so one ".." lands on the share root. A check that refused
        // any ".." in a link target would wrongly reject it.
        link("../inside.txt", "2024/up.txt");   // climbs, but stays inside
        before = tree(outside);
    }
    // The comparison runs before the base teardown, while the tree is still sure to be there.
    void TearDown() override {
        EXPECT_EQ(tree(outside), before) << "something outside the share changed";
        ShareTest::TearDown();
    }
    // Content by path relative to outside, such as "secret.txt" to "SECRET".
    std::map<std::string, std::string> before;
};

// Pins down the path Resolve returns. A link that stays inside keeps its own name in the result
// (alias/a.jpg does not become 2024/a.jpg), and names that do not exist are accepted, even a
// missing share, so callers meet ENOENT later from the operation itself.
TEST_P(ContainmentTest, ResolveTable) {
    const std::string share = fs.Root + "/Photos";
    // A share must be a single plain name, while ".." in rel is clamped at the share: "../../x"
    // gives share/x and is no error. A link is judged by where it leads, so "rel/missing/deeper"
    // is refused although the tail does not exist.
    struct Case {
        std::string share, rel, want;  // want: an absolute path, or the error text
    } cases[] = {
        {"", "x", "path outside share"},
        {".", "x", "path outside share"},
        {"..", "x", "path outside share"},
        {"a/b", "x", "path outside share"},
        {"a\\b", "x", "path outside share"},
        {"Photos", "", share},
        {"Photos", "../../x", share + "/x"},
        {"Photos", "/2024//a.jpg", share + "/2024/a.jpg"},
        {"Photos", "missing/deeper", share + "/missing/deeper"},
        {"Photos", "alias/a.jpg", share + "/alias/a.jpg"},
        {"Photos", "absalias/a.jpg", share + "/absalias/a.jpg"},
        {"Photos", "2024/up.txt", share + "/2024/up.txt"},
        {"Photos", "abs", "path outside share"},
        {"Photos", "abs/secret.txt", "path outside share"},
        {"Photos", "rel/missing/deeper", "path outside share"},
        {"Photos", "file", "path outside share"},
        {"Nowhere", "x", fs.Root + "/Nowhere/x"},
    };
    for (const auto& c : cases) {
        auto r = fs.Resolve(c.share, c.rel);
        // One string holds either outcome, so a refusal where a path was expected prints its
        // message in the failure.
        EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.share << " | " << c.rel;
    }
    // The explicit length 3 keeps the NUL and the "b" after it; built from the bare literal, the
    // string would end at "a" and be a valid name.
    auto nul = fs.Resolve("Photos", std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().errnum(), EINVAL);
}

// Runs each table entry against each link in kLinks. "Naming" entries hand over the link itself as
// the item, the others go through it to something beyond, since the two can take different routes
// inside an operation.
TEST_P(ContainmentTest, EveryOperationRefusesLinksLeavingTheShare) {
    using Op = std::function<base::Status(const FS&, const std::string&)>;
    // Turns a result carrying a value into a plain Status, dropping the value, so that List, Save
    // and Open fit the same table as Mkdir, Rename and Delete.
    auto st = [](auto r) -> base::Status {
        if (r) return {};
        return base::fail(r.error());
    };
    struct Case {
        const char* what;
        Op op;
    } cases[] = {
        {"list into", [&](const FS& f, const std::string& l) { return st(f.List("Photos", l)); }},
        {"mkdir under", [](const FS& f, const std::string& l) { return f.Mkdir("Photos", l, "x"); }},
        {"mkdir naming", [](const FS& f, const std::string& l) { return f.Mkdir("Photos", "", l); }},
        {"rename out of", [](const FS& f, const std::string& l) { return f.Rename("Photos", l + "/secret.txt", "y"); }},
        {"rename naming", [](const FS& f, const std::string& l) { return f.Rename("Photos", l, "y"); }},
        {"rename onto", [](const FS& f, const std::string& l) { return f.Rename("Photos", "inside.txt", l); }},
        {"delete naming", [](const FS& f, const std::string& l) { return f.Delete("Photos", l); }},
        {"delete through", [](const FS& f, const std::string& l) { return f.Delete("Photos", l + "/secret.txt"); }},
        {"save under",
         [&](const FS& f, const std::string& l) { return st(f.Save("Photos", l, "x", stringReader("x"))); }},
        {"save naming",
         [&](const FS& f, const std::string& l) { return st(f.Save("Photos", "", l, stringReader("x"))); }},
        {"open through", [&](const FS& f, const std::string& l) { return st(f.Open("Photos", l + "/secret.txt")); }},
        {"open naming", [&](const FS& f, const std::string& l) { return st(f.Open("Photos", l)); }},
    };
    for (const char* l : kLinks) {
        for (const auto& c : cases) {
            auto r = c.op(fs, l);
            // Has to be an ASSERT: the next line reads the error, which exists only when the call
            // failed.
            ASSERT_FALSE(r) << c.what << " " << l;
            EXPECT_EQ(r.error().message(), "path outside share") << c.what << " " << l;
            // A refused delete or rename must leave the link in place, which the remaining entries
            // of the table also rely on.
            EXPECT_TRUE(sfs::is_symlink(at(l))) << c.what << " " << l;
        }
    }
    // The "rename onto" entry used this file as its source, so a half-done rename would show here.
    EXPECT_TRUE(sfs::exists(at("inside.txt")));
}

// Something other than a folder named ".trash" at the share root (made over
// SMB, say) is never followed: it becomes the first item of a new trash.
TEST_P(ContainmentTest, DeleteFindsATrashWhateverHoldsTheName) {
    put("docs/keep.txt", "kept");
    const struct {
        const char* what;
        std::function<void()> make;
        bool isLink;
    } cases[] = {
        {"a file", [&] { put(".trash", "my notes"); }, false},
        {"a link out of the share", [&] { link(outside, ".trash"); }, true},
        {"a link to a folder of the share", [&] { link("docs", ".trash"); }, true},
        {"a dangling link", [&] { link("nowhere", ".trash"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous round left, be it a folder or a link. remove_all takes away a
        // link itself and does not descend into its target.
        sfs::remove_all(at(".trash"));
        c.make();
        // Written anew each round, because the delete of the round before moved it into the trash.
        put("inside.txt", "deleted");
        ASSERT_TRUE(fs.Delete("Photos", "inside.txt"));
        // symlink_status looks at the name itself. With a following status, a link to docs or
        // outside would pass as a directory.
        ASSERT_TRUE(sfs::is_directory(sfs::symlink_status(at(".trash"))));
        std::map<std::string, std::string> held;  // trash entries by the name they had
        for (auto& e : sfs::directory_iterator(at(".trash"))) {
            const std::string name = e.path().filename().string();
            if (name.front() == '.') continue;  // the record of where an item was
            // The search starts at 9 to step over the dash after the date. In
            // "20240102-030405-.trash" it finds the dash at 15, and the part from 16 on is
            // ".trash". Links are only noted as such, since a dangling one has no content to read.
            held[name.substr(name.find('-', 9) + 1)] = e.is_symlink() ? "link" : read(e.path().string());
        }
        // Whatever held the name must survive next to the deleted file, still a link if it was
        // one.
        EXPECT_EQ(held, (std::map<std::string, std::string>{{".trash", c.isLink ? "link" : "my notes"},
                                                            {"inside.txt", "deleted"}}));
        // Checked in every round, so a delete that followed the link is pinned to the case that
        // caused it.
        EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"secret.txt", "SECRET"}}));
        EXPECT_EQ(tree(at("docs")), (std::map<std::string, std::string>{{"keep.txt", "kept"}}));
    }
}

TEST_P(ContainmentTest, LinksInsideTheShareWork) {
    for (const char* l : {"alias", "absalias"}) {
        auto list = fs.List("Photos", l);
        ASSERT_TRUE(list) << l << ": " << list.error().message();
        std::set<std::string> names;
        for (const auto& e : *list) names.insert(e.Name);
        // up.txt is itself a link, so a listing made through a link must still show the links
        // inside the folder.
        EXPECT_TRUE(names.count("a.jpg") && names.count("up.txt")) << l;

        auto f = fs.Open("Photos", std::string(l) + "/a.jpg");
        ASSERT_TRUE(f) << l << ": " << f.error().message();
        EXPECT_EQ(f->Size, 4);

        // Both links lead to the same 2024 folder. Without the link's name in it, the second
        // round's Mkdir would meet the folder made by the first.
        const std::string name = std::string("new-") + l;
        ASSERT_TRUE(fs.Save("Photos", l, name, stringReader("data"))) << l;
        // Read back through the real folder, which proves the data landed in the link's target.
        EXPECT_EQ(read(at("2024/" + name)), "data");
        ASSERT_TRUE(fs.Mkdir("Photos", l, name + ".d")) << l;
        EXPECT_TRUE(sfs::is_directory(at("2024/" + name + ".d")));
    }
    auto up = fs.Open("Photos", "2024/up.txt");
    ASSERT_TRUE(up) << up.error().message();
    // Six bytes is the length of "inside", the target's content; the link text "../inside.txt"
    // would give 13.
    EXPECT_EQ(up->Size, 6);
}

// Crosses two spellings of the root with two links: absalias spells its target with the real root,
// vialink with the linked one. Comparing target and root as plain text would fail whenever the
// spellings differ, so the match has to be made on the real location.
TEST_P(ContainmentTest, AbsoluteLinksMayNameTheShareThroughALinkedRoot) {
    // The volume reached through a link, as on boxes that mount it elsewhere.
    const std::string linked = tmp.path() + "/volume";
    ASSERT_EQ(symlink(fs.Root.c_str(), linked.c_str()), 0);
    link(linked + "/Photos/2024", "vialink");
    FS viaLink{linked, false};
    for (const FS& f : {fs, viaLink}) {
        for (const char* l : {"absalias", "vialink"}) {
            auto r = f.Open("Photos", std::string(l) + "/a.jpg");
            EXPECT_TRUE(r) << f.Root << " " << l << ": " << (r ? "" : r.error().message());
        }
        // Accepting both spellings must not loosen the check for a link that truly leaves.
        auto r = f.Open("Photos", "abs/secret.txt");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "path outside share");
    }
}

// A listing still names the escaping links but reveals nothing about their targets: neither that
// one is a folder, nor how many items it holds, nor its size.
TEST_P(ContainmentTest, ListingShowsEscapingLinksAsFiles) {
    auto list = fs.List("Photos", "");
    ASSERT_TRUE(list) << list.error().message();
    std::map<std::string, Entry> byName;
    for (const auto& e : *list) byName[e.Name] = e;
    for (const char* l : kLinks) {
        ASSERT_TRUE(byName.count(l)) << l;
        const Entry& e = byName[l];
        EXPECT_FALSE(e.Dir) << l;
        EXPECT_EQ(e.Items, 0) << l;
        // The size is the length of the link text. For "rel" that is 13, the characters of
        // "../../outside".
        EXPECT_EQ(e.Size, static_cast<int64_t>(sfs::read_symlink(at(l)).string().size())) << l;
    }
    EXPECT_EQ(byName["file"].Kind, "file");
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ContainmentTest, ::testing::Values(Resolution::Auto, Resolution::Walk),
                         resolverName);

using StoreTest = ShareTest;

// The names are picked so that byte order would fail: upper case sorts before lower case there,
// putting Zeta before alpha and "Éb.txt" before "éa.txt". Folding must therefore reach beyond
// ASCII. The hidden .config is left out.
TEST_P(StoreTest, ListsFoldersFirstByCaseInsensitiveName) {
    put("sub/Banana", "bb");
    put("sub/apple", "a");
    put("sub/éa.txt", "");
    put("sub/Éb.txt", "");
    put("sub/Zeta/.hidden", "");
    put("sub/Zeta/x", "");
    put("sub/.config/y", "");
    sfs::create_directories(at("sub/alpha"));
    // The slashes at both ends must not matter, nor turn up in the Path checked below.
    auto list = fs.List("Photos", "/sub/");
    ASSERT_TRUE(list) << list.error().message();
    std::vector<std::string> names;
    for (const auto& e : *list) names.push_back(e.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "apple", "Banana", "éa.txt", "Éb.txt"}));

    const Entry& zeta = (*list)[1];
    EXPECT_TRUE(zeta.Dir);
    EXPECT_EQ(zeta.Kind, "folder");
    EXPECT_EQ(zeta.Items, 2);  // hidden entries count
    EXPECT_EQ(zeta.Size, 0);
    EXPECT_EQ(zeta.Path, "Photos/sub/Zeta");
    EXPECT_EQ((*list)[0].Items, 0);
    const Entry& banana = (*list)[3];
    EXPECT_EQ(banana.Size, 2);
    EXPECT_EQ(banana.Kind, "file");
    struct stat st{};
    ASSERT_EQ(lstat(at("sub/Banana").c_str(), &st), 0);
    // Nanoseconds are compared too, so a time cut to whole seconds would fail.
    EXPECT_EQ(banana.Modified, base::Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));

    auto empty = fs.List("Photos", "sub/alpha");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // An empty folder has to come out as an empty array, not as null.
    EXPECT_EQ(base::dumpJSON(base::Json(*empty)), "[]");
}

TEST_P(StoreTest, ListFailsOnFilesAndMissingFolders) {
    put("a.txt", "a");
    for (const char* rel : {"a.txt", "missing"}) {
        auto r = fs.List("Photos", rel);
        ASSERT_FALSE(r) << rel;
        // A nonzero errnum shows that the system reported the failure, as opposed to a refusal by
        // rule.
        EXPECT_NE(r.error().errnum(), 0) << rel;
    }
    EXPECT_FALSE(fs.List("Nowhere", ""));
}

TEST_P(StoreTest, Mkdir) {
    ASSERT_TRUE(fs.Mkdir("Photos", "", "2025"));
    // umask can only be read by setting it, so it is put back at once. The mask belongs to the
    // whole process.
    mode_t mask = umask(0);
    umask(mask);
    struct stat st{};
    ASSERT_EQ(stat(at("2025").c_str(), &st), 0);
    // The folder asks for 0775 and the mask takes its bits away: with a mask of 022 the result is
    // 0755.
    EXPECT_EQ(st.st_mode & 07777, 0775 & ~mask);

    auto again = fs.Mkdir("Photos", "", "2025");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "mkdir " + at("2025") + ": file exists");
    EXPECT_EQ(again.error().errnum(), EEXIST);

    auto missing = fs.Mkdir("Photos", "no/such", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().errnum(), ENOENT);

    // The 256-byte name is one over the usual limit of 255 for a single name. The explicit length
    // again keeps the NUL inside the last one.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string(256, 'n'),
                                                         std::string("a\0b", 3)}) {
        auto r = fs.Mkdir("Photos", "", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "invalid folder name");
    }

    // Hidden names may be created; they are merely absent from the listing.
    ASSERT_TRUE(fs.Mkdir("Photos", "2025", ".config"));
    EXPECT_TRUE(sfs::is_directory(at("2025/.config")));
    auto list = fs.List("Photos", "2025");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST_P(StoreTest, Rename) {
    put("sub/a.txt", "a");
    put("sub/b.txt", "b");
    sfs::create_directories(at("sub/dir"));
    // A link to nothing still occupies its name. A check that followed links would find it free,
    // and the rename would then replace the link.
    ASSERT_EQ(symlink("nowhere", at("sub/dangling").c_str()), 0);
    struct Case {
        std::string rel, name, want;
    } refused[] = {
        {"", "x", "invalid name"},
        {"/", "x", "invalid name"},
        {"sub/a.txt", "", "invalid name"},
        {"sub/a.txt", "..", "invalid name"},
        {"sub/a.txt", "x/y", "invalid name"},
        {"sub/a.txt", "b.txt", "a file with that name already exists"},
        {"sub/a.txt", "a.txt", "a file with that name already exists"},
        {"sub/a.txt", "dir", "a file with that name already exists"},
        {"sub/a.txt", "dangling", "a file with that name already exists"},
    };
    for (const auto& c : refused) {
        auto r = fs.Rename("Photos", c.rel, c.name);
        ASSERT_FALSE(r) << c.rel << " -> " << c.name;
        EXPECT_EQ(r.error().message(), c.want) << c.rel << " -> " << c.name;
    }
    // The system's own rename replaces an existing file without a word, so the content is what
    // proves the refusal came in time.
    EXPECT_EQ(read(at("sub/b.txt")), "b");

    ASSERT_TRUE(fs.Rename("Photos", "sub/a.txt", "A.txt"));  // letter case alone
    EXPECT_EQ(read(at("sub/A.txt")), "a");
    EXPECT_FALSE(sfs::exists(at("sub/a.txt")));
    ASSERT_TRUE(fs.Rename("Photos", "sub/dir", "folder"));
    EXPECT_TRUE(sfs::is_directory(at("sub/folder")));

    auto missing = fs.Rename("Photos", "sub/none", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().errnum(), ENOENT);
}

// Whether name is "YYYYMMDD-HHMMSS-" followed by rest (with an optional
// "<n>-" between for a second item of the same name within a second).
bool trashName(const std::string& name, const std::string& rest) {
    // The prefix is 8 digits, a dash, 6 digits and a dash, 16 characters in all. Checking the
    // length first also keeps the fixed indexes below within the string: "20240102-030405-a.txt"
    // has 16 + 5 = 21.
    if (name.size() < 16 + rest.size() || name[8] != '-' || name[15] != '-') return false;
    for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
        if (!isdigit(static_cast<unsigned char>(name[i]))) return false;
    std::string tail = name.substr(16);
    if (tail == rest) return true;
    auto dash = tail.find('-');
    // For the tail "2-a.txt" the dash is at 1, the rest after it matches, and the first character
    // that is no digit is that same dash. "-a.txt" fails on dash > 0, and "x-a.txt" on the digit
    // check.
    return dash != std::string::npos && dash > 0 && tail.substr(dash + 1) == rest &&
           tail.find_first_not_of("0123456789") == dash;
}

TEST_P(StoreTest, DeleteMovesIntoTheTrashWithoutLosingAnything) {
    auto share = fs.Delete("Photos", "");
    ASSERT_FALSE(share);
    EXPECT_EQ(share.error().message(), "cannot delete a share from the file manager");

    put("docs/a.txt", "first");
    ASSERT_TRUE(fs.Delete("Photos", "docs/a.txt"));
    // Same path again, most likely within the same second, so the two trash names would clash
    // unless the second is made distinct.
    put("docs/a.txt", "second");
    ASSERT_TRUE(fs.Delete("Photos", "docs/a.txt"));
    put("docs/inner/x", "x");
    ASSERT_TRUE(fs.Delete("Photos", "docs"));

    std::map<std::string, std::string> trash;
    for (auto& e : sfs::directory_iterator(at(".trash"))) {
        std::string name = e.path().filename().string();
        if (name.front() == '.') continue;  // the record of where an item was
        // A deleted folder must arrive with its content, so it is represented by the file nested
        // inside it.
        trash[name] = e.is_directory() ? read(e.path().string() + "/inner/x") : read(e.path().string());
        EXPECT_TRUE(trashName(name, "a.txt") || trashName(name, "docs")) << name;
    }
    // Names carry the time of the delete and cannot be predicted, so the contents are compared
    // instead; a multiset would also reveal an item stored twice.
    std::multiset<std::string> contents;
    for (auto& [_, c] : trash) contents.insert(c);
    EXPECT_EQ(contents, (std::multiset<std::string>{"first", "second", "x"}));
    EXPECT_FALSE(sfs::exists(at("docs")));

    auto missing = fs.Delete("Photos", "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().errnum(), ENOENT);
}

// Names of temporary upload files directly in dir, not in folders below it. The rfind from
// position 0 is a prefix test.
std::vector<std::string> uploads(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : sfs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.rfind(".upload-", 0) == 0) out.push_back(n);
    }
    return out;
}

TEST_P(StoreTest, SaveWritesAtomicallyAndReplaces) {
    std::string big(300000, '\0');
    // Steps of 7 run through all 256 byte values before repeating, NUL included, so data treated
    // as text or pieces put out of order would not compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    auto n = fs.Save("Photos", "", "big.bin", stringReader(big, 4096));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, static_cast<int64_t>(big.size()));
    EXPECT_EQ(read(at("big.bin")), big);
    struct stat st{};
    ASSERT_EQ(stat(at("big.bin").c_str(), &st), 0);
    // Exactly 0664 whatever the umask, unlike Mkdir, whose mode the mask reduces.
    EXPECT_EQ(st.st_mode & 07777, 0664);

    ASSERT_TRUE(fs.Save("Photos", "", "big.bin", stringReader("small")));
    EXPECT_EQ(read(at("big.bin")), "small");

    ASSERT_TRUE(fs.Save("Photos", "", ".hidden", stringReader("h")));
    EXPECT_EQ(read(at(".hidden")), "h");
    auto list = fs.List("Photos", "");
    ASSERT_TRUE(list);
    // Only big.bin is listed, as .hidden is not shown. A stray temporary file would be hidden in
    // the same way, hence the look at the directory itself below.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(uploads(at("")), std::vector<std::string>{});
}

TEST_P(StoreTest, FailedSavesLeaveNoTemporaryFile) {
    put("keep.txt", "old");
    sfs::create_directories(at("folder"));
    // A client that goes away after part of the body.
    auto broken = [sent = false](char* buf, size_t len) mutable -> base::Result<size_t> {
        if (sent) return base::fail("unexpected EOF");
        sent = true;
        std::fill_n(buf, len, 'x');
        return len;
    };
    auto r = fs.Save("Photos", "", "keep.txt", broken);
    ASSERT_FALSE(r);
    // The reader's own error must reach the caller unchanged, and the old file must still be
    // whole.
    EXPECT_EQ(r.error().message(), "unexpected EOF");
    EXPECT_EQ(read(at("keep.txt")), "old");

    // A file cannot take the place of a folder, so this save fails although its data is fine, and
    // must clean up all the same.
    auto onto = fs.Save("Photos", "", "folder", stringReader("x"));
    ASSERT_FALSE(onto);
    EXPECT_NE(onto.error().errnum(), 0);
    EXPECT_TRUE(sfs::is_directory(at("folder")));

    // An exception passes through Save to the caller, so the cleanup has to work during unwinding
    // too, not just on returned errors.
    Reader throwing = [](char*, size_t) -> base::Result<size_t> { throw std::runtime_error("boom"); };
    EXPECT_THROW((void)fs.Save("Photos", "", "t.txt", throwing), std::runtime_error);
    EXPECT_FALSE(sfs::exists(at("t.txt")));

    // Covers the three failures above together: a reader that fails, a target that cannot be
    // replaced and a reader that throws.
    EXPECT_EQ(uploads(at("")), std::vector<std::string>{});

    auto missing = fs.Save("Photos", "no/such", "x", stringReader("x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().errnum(), ENOENT);
    for (const std::string& bad : std::vector<std::string>{"", "..", "/", "a/b", std::string(256, 'n')}) {
        auto b = fs.Save("Photos", "", bad, stringReader("x"));
        ASSERT_FALSE(b) << bad;
        EXPECT_EQ(b.error().message(), "invalid file name");
    }
}

// The name is refused only where Delete keeps its trash. "/sub/.." is another spelling of the
// root, and sub does not exist yet at that point, so the rule has to be applied to the cleaned
// path.
TEST_P(StoreTest, NoOperationMakesATrashNameAtTheShareRoot) {
    put("a.txt", "a");
    const struct {
        const char* what;
        std::function<base::Status()> op;
        std::string message;
    } refused[] = {
        {"mkdir", [&] { return fs.Mkdir("Photos", "", ".trash"); }, "invalid folder name"},
        {"mkdir via a path", [&] { return fs.Mkdir("Photos", "/sub/..", ".trash"); }, "invalid folder name"},
        {"rename", [&] { return fs.Rename("Photos", "a.txt", ".trash"); }, "invalid name"},
        {"upload",
         [&]() -> base::Status {
             auto r = fs.Save("Photos", "", ".trash", stringReader("x"));
             if (!r) return base::fail(r.error());
             return {};
         },
         "invalid file name"},
    };
    for (const auto& c : refused) {
        auto r = c.op();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
    // Looks at the name without following it, so even a dangling link left there would be noticed.
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(at(".trash"))));
    // Below the root it is an ordinary name.
    ASSERT_TRUE(fs.Mkdir("Photos", "", "sub"));
    EXPECT_TRUE(fs.Mkdir("Photos", "sub", ".trash"));
}

TEST_P(StoreTest, UploadLeftoversAreSweptAndNeverCounted) {
    put("a.txt", "123");
    put(".upload-17", "left by a crash");
    put("deep/er/.upload-4294967295", "and another");
    put(".upload-notes", "the household's own");
    put("deep/.upload-", "not ours either");
    tmp.write("outside/.upload-99", "outside");
    // Leads to a file with a matching name, which would be removed if the sweep followed links.
    link(outside, "out");
    link("a.txt", ".upload-5");  // a link is never an upload's file

    // Counted before the sweep on purpose: the two leftovers are still on disk and must already be
    // ignored.
    auto before = fs.ShareStats("Photos", 1000);
    EXPECT_EQ(before.Files, 5);  // a.txt, .upload-notes, deep/.upload-, and the two links

    // Only names with digits alone after ".upload-" qualify, at any depth: .upload-17 and the one
    // in deep/er. "notes" and the empty ending are kept.
    EXPECT_EQ(fs.SweepUploads("Photos"), 2);
    EXPECT_FALSE(sfs::exists(at(".upload-17")));
    EXPECT_FALSE(sfs::exists(at("deep/er/.upload-4294967295")));
    EXPECT_EQ(read(at(".upload-notes")), "the household's own");
    EXPECT_EQ(read(at("deep/.upload-")), "not ours either");
    EXPECT_TRUE(sfs::is_symlink(at(".upload-5")));
    EXPECT_EQ(read(outside + "/.upload-99"), "outside");
    EXPECT_EQ(fs.SweepUploads("Photos"), 0);
    // A share name that is refused yields zero instead of an error.
    EXPECT_EQ(fs.SweepUploads(".."), 0);
}

TEST_P(StoreTest, ShareStatsWalksWithoutFollowingLinks) {
    put("a", "123");
    put("sub/b", "12345");
    put(".trash/c", "1234567");
    // Far larger than everything else together, so following the link could not go unnoticed in
    // the totals.
    tmp.write("outside/big", std::string(100000, 'x'));
    link(outside, "out");
    // A link counts as one file whose size is the length of its target text.
    const int64_t linkSize = static_cast<int64_t>(outside.size());
    // Lexical order: share, .trash, .trash/c, a, out, sub, sub/b.
    struct Case {
        // The limit counts visited entries, folders and the share itself included. With 3 the walk
        // sees the share, .trash and .trash/c, giving 1 file of 7 bytes; with 5 it adds a and out,
        // giving 3 files.
        int64_t limit, files, bytes;
    } cases[] = {
        {20000, 4, 3 + 5 + 7 + linkSize},
        {0, 0, 0},
        {1, 0, 0},
        {2, 0, 0},
        {3, 1, 7},
        {5, 3, 7 + 3 + linkSize},
    };
    for (const auto& c : cases) {
        auto t = fs.ShareStats("Photos", c.limit);
        EXPECT_EQ(t.Files, c.files) << c.limit;
        EXPECT_EQ(t.Bytes, c.bytes) << c.limit;
    }
    for (const char* share : {"Nowhere", "..", ""}) {
        auto t = fs.ShareStats(share, 20000);
        EXPECT_EQ(t.Files, 0) << share;
        EXPECT_EQ(t.Bytes, 0) << share;
    }
}

// A member can nest folders far deeper than the open-file limit allows
// descriptors; the totals must still see every file.
TEST_P(StoreTest, ShareStatsHoldsFewDescriptorsAtAnyDepth) {
    constexpr int kDepth = 1500;
    int64_t bytes = 0;
    {
        // Each level holds a folder "d", visited first, and a file "f"
        // counted after the walk has come back up from "d".
        UniqueFd dir(::open(at("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir);
        for (int i = 0; i < kDepth; ++i) {
            UniqueFd f(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_TRUE(f);
            // Sizes cycle from 1 to 7, so the byte total can reveal a file missed or counted
            // twice.
            const std::string body(static_cast<size_t>(i % 7 + 1), 'x');
            ASSERT_EQ(::write(f.get(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
            bytes += static_cast<int64_t>(body.size());
            // The deepest level gets a file but no folder, which makes kDepth files in kDepth
            // folders, the share included.
            if (i + 1 == kDepth) break;
            ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0);
            // The new folder is opened relative to the old one before reset lets go of it, so
            // building holds one folder descriptor between steps.
            dir.reset(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(dir);
        }
    }
    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // Only the soft limit is lowered. The hard limit stays, so the process may raise it again
    // without privileges.
    struct rlimit low = old;
    low.rlim_cur = 64;  // far below the depth, above what the test process holds
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // The walk meets 1500 folders and 1500 files, 3000 entries, so the limit of 20000 does not cut
    // it short.
    auto t = fs.ShareStats("Photos", 20000);
    // Restored before the totals are checked, since the limit applies to the whole process and
    // later code needs descriptors too.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(t.Files, kDepth);
    EXPECT_EQ(t.Bytes, bytes);

    // Taken apart from the top, one level at a time: removing it by path
    // would resolve the whole depth for every folder.
    UniqueFd share(::open(at("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(share);
    ASSERT_EQ(::unlinkat(share.get(), "f", 0), 0);
    for (bool deeper = true; deeper;) {
        // Each round lifts the second level out as "next", empties and removes the top one, then
        // gives "next" the name "d". On the last level there is no d/d, the rename fails, and that
        // ends the loop after the removal.
        deeper = ::renameat(share.get(), "d/d", share.get(), "next") == 0;
        ASSERT_EQ(::unlinkat(share.get(), "d/f", 0), 0);
        ASSERT_EQ(::unlinkat(share.get(), "d", AT_REMOVEDIR), 0);
        if (deeper) {
            ASSERT_EQ(::renameat(share.get(), "next", share.get(), "d"), 0);
        }
    }
}

TEST_P(StoreTest, OpenGivesRegularFilesOnly) {
    put("2024/a.jpg", "jpeg!");
    auto f = fs.Open("Photos", "2024/a.jpg");
    ASSERT_TRUE(f) << f.error().message();
    char buf[16];
    EXPECT_EQ(::read(f->File.get(), buf, sizeof buf), 5);
    EXPECT_EQ(f->Size, 5);
    EXPECT_EQ(f->Name, "a.jpg");
    EXPECT_EQ(f->Path, at("2024/a.jpg"));
    // The caller must get an ordinary blocking descriptor, even if opening needed O_NONBLOCK to
    // get past a pipe.
    EXPECT_EQ(fcntl(f->File.get(), F_GETFL) & O_NONBLOCK, 0);
    struct stat st{};
    ASSERT_EQ(stat(at("2024/a.jpg").c_str(), &st), 0);
    EXPECT_EQ(f->Modified, base::Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));

    // Nobody writes to this pipe, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
    struct Case {
        const char* rel;
        int errnum;  // 0: any
    } cases[] = {{"2024", EISDIR}, {"", EISDIR}, {"missing", ENOENT}, {"pipe", 0}, {"2024/a.jpg/x", ENOTDIR}};
    for (const auto& c : cases) {
        auto r = fs.Open("Photos", c.rel);
        ASSERT_FALSE(r) << c.rel;
        // These paths lie inside the share, so their failures must not be reported as containment
        // refusals.
        EXPECT_NE(r.error().message(), "path outside share") << c.rel;
        if (c.errnum) {
            EXPECT_EQ(r.error().errnum(), c.errnum) << c.rel;
        }
    }
}

TEST_P(StoreTest, NewItemsTakeTheOwnerOfTheirFolder) {
    // Giving a folder to another user takes privileges an ordinary account lacks.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    sfs::create_directories(at("family"));
    ASSERT_EQ(chown(at("family").c_str(), 1234, 5678), 0);
    // Uses lstat so that a link reports its own owner. The check is an EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    auto owner = [&](const std::string& rel) {
        struct stat st{};
        EXPECT_EQ(lstat(at(rel).c_str(), &st), 0) << rel;
        return std::pair<uid_t, gid_t>(st.st_uid, st.st_gid);
    };
    const std::pair<uid_t, gid_t> family{1234, 5678}, us{geteuid(), getegid()};

    ASSERT_TRUE(fs.Mkdir("Photos", "family", "plain"));
    ASSERT_TRUE(fs.Save("Photos", "family", "plain.txt", stringReader("x")));
    EXPECT_EQ(owner("family/plain"), us);
    EXPECT_EQ(owner("family/plain.txt"), us);

    // The second member turns adoption on; the same operations through fs above left the new items
    // with the process's own user and group.
    FS adopting{fs.Root, true};
    ASSERT_TRUE(adopting.Mkdir("Photos", "family", "kids"));
    ASSERT_TRUE(adopting.Save("Photos", "family", "kids.txt", stringReader("x")));
    EXPECT_EQ(owner("family/kids"), family);
    EXPECT_EQ(owner("family/kids.txt"), family);

    // The link itself changes hands, never what it points to.
    ASSERT_EQ(symlink(outside.c_str(), at("family/out").c_str()), 0);
    adopting.adopt(at("family/out"));
    EXPECT_EQ(owner("family/out"), family);
    // stat follows and outside is the real folder, so this would show the new owner if adopt had
    // gone through the link.
    struct stat st{};
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, us.first);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, StoreTest, ::testing::Values(Resolution::Auto, Resolution::Walk),
                         resolverName);

}  // namespace
}  // namespace pelrin::files
