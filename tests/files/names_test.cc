/*
 * Table-driven checks of the helpers that work on names and of the JSON made from an Entry. The
 * first three tests feed each row of a table through one helper, so a new rule needs only a new
 * row. The last two build entries by hand: one pins the exact text of the tree form, the other
 * holds the text from appendJSON to that form, so the two writers must change together.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "files/fs.h"

namespace pelrin::files {
namespace {

// A ".." at the top is dropped, not an error: "../../etc/passwd" becomes share "etc" and rest
// "passwd". The explicit lengths keep the zero byte, where a plain literal would end.
TEST(Split, CleansAndSplitsAtTheShare) {
    struct Case {
        std::string in, share, rest;
    } cases[] = {
        {"", "", ""},
        {"/", "", ""},
        {".", "", ""},
        {"..", "", ""},
        {"a/../..", "", ""},
        {"Photos", "Photos", ""},
        {"/Photos/", "Photos", ""},
        {"Photos/2024/a.jpg", "Photos", "2024/a.jpg"},
        {"//Photos//2024/./a.jpg", "Photos", "2024/a.jpg"},
        {"Photos/../Music/x", "Music", "x"},
        {"../../etc/passwd", "etc", "passwd"},
        {"/Photos/2024/../../../x", "x", ""},
        {"a\\b/c", "a\\b", "c"},
        {std::string("Pho\0tos/x", 9), std::string("Pho\0tos", 7), "x"},
    };
    for (const auto& c : cases) {
        auto [share, rest] = Split(c.in);
        EXPECT_EQ(share, c.share) << c.in;
        EXPECT_EQ(rest, c.rest) << c.in;
    }
}

// The limit counts bytes: "résumé.pdf" has 10 characters but takes 12 bytes in UTF-8.
TEST(ValidName, AcceptsSingleNamesUpTo255Bytes) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"a.txt", true},
        {".config", true},
        {"...", true},
        {"résumé.pdf", true},
        {std::string(255, 'x'), true},
        {std::string(256, 'x'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(validName(c.name), c.ok) << c.name.size() << " " << c.name;
}

// A dot counts only inside the last path component and not at its start, so "dir.jpg/readme" and
// ".bashrc" are both plain "file".
TEST(KindOf, GoesByTheLastExtensionWithoutCase) {
    struct Case {
        const char* name;
        const char* kind;
    } cases[] = {
        {"photo.JPG", "image"},     {"x.nef", "image"},       {"clip.webm", "video"},
        {"song.FLAC", "audio"},     {"notes.TXT", "doc"},     {"a.pages", "doc"},
        {"budget.numbers", "sheet"}, {"talk.key", "slides"},  {"form.pdf", "pdf"},
        {"archive.tar.gz", "archive"}, {"disk.img", "archive"}, {"main.c", "code"},
        {"conf.yaml", "code"},      {"Makefile", "file"},     {".bashrc", "file"},
        {"a.", "file"},             {"x.unknown", "file"},    {"dir.jpg/readme", "file"},
        {"dir/pic.png", "image"},   {"pdf", "file"},
    };
    for (const auto& c : cases) EXPECT_EQ(kindOf(c.name), c.kind) << c.name;
}

// The size does not fit in 32 bits, and the expected time is formatted locally so the test passes
// in any time zone.
TEST(Entry, JSONKeepsFieldOrderAndLocalTime) {
    Entry e{"a.jpg", "Photos/a.jpg", false, 5000000000LL, base::Time::fromUnix(1700000000, 250000000), "image", 0};
    base::Json j = e;
    EXPECT_EQ(base::dumpJSON(j),
              R"({"name":"a.jpg","path":"Photos/a.jpg","dir":false,"size":5000000000,"modified":")" +
                  base::formatRFC3339Local(e.Modified) + R"(","kind":"image","items":0})");
}

}  // namespace
}  // namespace pelrin::files

namespace pelrin::files {
namespace {

// The entries cover quotes, angle brackets, non-ASCII bytes, and times with and without a
// fraction.
TEST(EntryJSON, TextFormMatchesTree) {
    Entry e{.Name = "a<b>\"c\".jpg", .Path = "Photos/a<b>\"c\".jpg", .Dir = false, .Size = 5368709120,
            .Modified = base::Time::fromUnix(4102444800, 120), .Kind = "image", .Items = 0};
    Entry d{.Name = "caf\xc3\xa9", .Path = "Photos/caf\xc3\xa9", .Dir = true, .Size = 0,
            .Modified = base::Time::fromUnix(1700000000), .Kind = "folder", .Items = 3};
    for (const Entry& x : {e, d}) {
        std::string text;
        appendJSON(text, x);
        EXPECT_EQ(text, base::dumpJSON(base::Json(x)));
    }
}

}  // namespace
}  // namespace pelrin::files
