// Console paths against a real share tree: Split and then every read
// operation of the file store, and uploads and new folders that are undone
// at once. Whatever the path, nothing it reaches lies outside its share's
// real folder, and nothing outside the share changes.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "files/fs.h"
#include "fuzz_util.h"

using namespace pelrin;

namespace {

// Builds one real share tree with links that stay inside a share, leave it, loop or lead nowhere,
// and runs one file operation per input against it. Every path first goes through Split and
// Resolve, and what an operation opened or created is then traced to its real location and
// compared with the share's real folder. The tree is shared by all inputs, so whatever Save or
// Mkdir creates is removed at once. Each completed run ends by comparing the number of entries in
// the outside folder with the count at the start.
struct Tree {
    fuzz::Scratch scratch;
    files::FS fs;
    std::string outside;  // a folder beside the data volume
    std::string realRoot;

    Tree() {
        const std::string& s = scratch.path();
        fs.Root = s + "/data";
        outside = s + "/outside";
        scratch.write("outside/secret.txt", "secret");
        scratch.write("data/Photos/a/b/c.txt", "c");
        scratch.write("data/Photos/a/.hidden", "h");
        scratch.write("data/Photos/top.jpg", "jpg");
        scratch.write("data/Music/song.mp3", "mp3");
        scratch.write("data/Music/sub/x.txt", "x");
        auto link = [&](const std::string& target, const std::string& at) {
            if (::symlink(target.c_str(), (s + "/data/" + at).c_str()) != 0) fuzz::die("symlink", at);
        };
        link("a", "Photos/inside");
        link(s + "/data/Photos/a/b", "Photos/abs_inside");
        // Relative targets start from the link's own folder: from data/Photos, two steps up reach
        // the scratch folder and then its outside folder.
        link("../../outside", "Photos/outside");
        link(s + "/outside", "Photos/a/abs_outside");
        // This link stays within the data volume but leaves its share, which counts as an escape
        // too.
        link("../Music", "Photos/other_share");
        link("/etc", "Photos/etc");
        // The loop points to itself and the next link to a missing name, so realpath fails on
        // both.
        link("loop", "Photos/loop");
        link("dangling-nothing", "Photos/dangling");
        // A plain open for reading blocks on a FIFO without a writer, so a read operation that did
        // not allow for this would hang.
        if (::mkfifo((s + "/data/Photos/pipe").c_str(), 0600) != 0) fuzz::die("mkfifo");
        char buf[PATH_MAX];
        if (!::realpath(fs.Root.c_str(), buf)) fuzz::die("realpath");
        realRoot = buf;
    }

    // Names in the folder outside, so a change there is seen.
    size_t outsideCount() const {
        // The entries "." and ".." are counted as well, which does no harm because only two counts
        // are compared.
        size_t n = 0;
        DIR* d = ::opendir(outside.c_str());
        if (!d) fuzz::die("opendir outside");
        while (::readdir(d)) ++n;
        ::closedir(d);
        return n;
    }
};

// Compares text only, so both paths must already be free of links and "..". The slash test keeps
// "/data/Photos2" from passing as part of "/data/Photos".
bool within(const std::string& p, const std::string& dir) {
    return p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/');
}

// Returns an empty string when the path does not exist or cannot be resolved, for instance in a
// link loop.
std::string real(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return {};
    return buf;
}

// Asks the kernel what the descriptor refers to, so the check covers the file really opened and
// not the name used. readlink adds no terminator, hence the explicit length.
std::string fdPath(int fd) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    if (n < 0) fuzz::die("readlink fd");
    return std::string(buf, static_cast<size_t>(n));
}

// The share's real folder, where every reachable thing must lie.
std::string shareReal(const Tree& t, const std::string& share) { return real(t.fs.Root + "/" + share); }

void checkInside(const Tree& t, const std::string& share, const std::string& reached, std::string_view what) {
    const std::string sr = shareReal(t, share);
    // Reaching something in a share that has no real folder is itself a failure.
    FUZZ_CHECK(!sr.empty(), what);
    FUZZ_CHECK(within(reached, sr), std::string(what) + ": " + reached + " not in " + sr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Tree t;
    // Taken once, right after the tree is built and before any operation runs.
    static const size_t outsideBefore = t.outsideCount();
    FuzzedDataProvider in(data, size);
    // The resolution mode is a global setting, so it is chosen afresh for every input.
    files::setResolution(in.ConsumeBool() ? files::Resolution::Walk : files::Resolution::Auto);
    const int op = in.ConsumeIntegralInRange(0, 4);
    // 300 bytes is more than the 255 that Linux file systems commonly allow for a name, so
    // overlong names are tried too.
    std::string name = in.ConsumeRandomLengthString(300);
    std::string path = in.ConsumeRemainingBytesAsString();

    files::SharePath sp = files::Split(path);
    FUZZ_CHECK(sp.Share.find('/') == std::string::npos, sp.Share);
    FUZZ_CHECK(sp.Share != ".." && sp.Share != ".", sp.Share);
    if (sp.Share.empty()) FUZZ_CHECK(sp.Rest.empty(), sp.Rest);

    if (auto full = t.fs.Resolve(sp.Share, sp.Rest)) {
        FUZZ_CHECK(within(*full, t.fs.Root + "/" + sp.Share), *full);
        // The deepest existing ancestor lies in the share's real folder.
        std::string p = *full;
        // The resolved path may not exist yet, so the last component is cut off until something
        // real is found. For Photos/new/x with neither part present, the check lands on Photos.
        for (;;) {
            std::string r = real(p);
            if (!r.empty()) {
                checkInside(t, sp.Share, r, "resolve");
                break;
            }
            auto slash = p.rfind('/');
            // Stops the cutting at the share folder. With a root of 7 characters and the share
            // "Photos" the limit is 13: the slash after the share, at 14, may still be cut, the
            // one before it, at 7, may not.
            if (slash == std::string::npos || slash <= t.fs.Root.size() + sp.Share.size()) break;
            p.resize(slash);
        }
    }

    // Uploads and new folders only where nothing is yet, so the tree stays as built.
    if (op >= 3) {
        auto where = t.fs.Resolve(sp.Share, sp.Rest.empty() ? name : sp.Rest + "/" + name);
        struct stat st{};
        // lstat does not follow links, so a dangling link also counts as taken.
        if (where && ::lstat(where->c_str(), &st) == 0) return 0;
    }
    switch (op) {
        case 0:
            // The descriptor is checked while f still holds the file open.
            if (auto f = t.fs.Open(sp.Share, sp.Rest)) checkInside(t, sp.Share, fdPath(f->File.get()), "open");
            break;
        case 1:
            if (auto l = t.fs.List(sp.Share, sp.Rest)) {
                for (const auto& e : *l) {
                    // Hidden entries such as a/.hidden must not appear in a listing.
                    FUZZ_CHECK(!e.Name.empty() && e.Name[0] != '.', e.Name);
                    FUZZ_CHECK(e.Name.find('/') == std::string::npos, e.Name);
                }
            }
            break;
        case 2:
            (void)t.fs.ShareStats(sp.Share, 50);
            break;
        case 3: {
            bool sent = false;
            auto n = t.fs.Save(sp.Share, sp.Rest, name, [&sent](char* buf, size_t len) -> base::Result<size_t> {
                // The source hands over a single byte and then reports the end with 0, so each
                // upload is one byte long.
                if (sent || len == 0) return size_t{0};
                sent = true;
                buf[0] = 'z';
                return size_t{1};
            });
            if (n) {
                // Resolving again finds where the upload landed. The real path is checked before
                // the file is removed through it.
                auto where = t.fs.Resolve(sp.Share, sp.Rest.empty() ? name : sp.Rest + "/" + name);
                FUZZ_CHECK(where.has_value(), "saved somewhere Resolve refuses");
                std::string r = real(*where);
                FUZZ_CHECK(!r.empty(), *where);
                checkInside(t, sp.Share, r, "save");
                ::unlink(r.c_str());
            }
            break;
        }
        case 4:
            // Follows the same pattern as an upload, with rmdir, which removes only an empty
            // folder.
            if (t.fs.Mkdir(sp.Share, sp.Rest, name)) {
                auto where = t.fs.Resolve(sp.Share, sp.Rest.empty() ? name : sp.Rest + "/" + name);
                FUZZ_CHECK(where.has_value(), "made a folder somewhere Resolve refuses");
                std::string r = real(*where);
                FUZZ_CHECK(!r.empty(), *where);
                checkInside(t, sp.Share, r, "mkdir");
                ::rmdir(r.c_str());
            }
            break;
    }
    FUZZ_CHECK(t.outsideCount() == outsideBefore, "something appeared outside the data volume");
    return 0;
}
