// The trash of a share: items with a record of where they were, put back
// without replacing anything, removed for good on request or after 30 days.

#include "files/trash.h"

#include "base/fd.h"
#include "base/disk.h"
#include "base/path.h"
#include "base/random.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/json.h"
#include "files/path.h"
#include "files/share_dir.h"

namespace pelrin::files {
namespace detail {
namespace {

constexpr const char* kTrash = ".trash";
// Nesting removeTree goes into before it gives up (each level holds one descriptor).
constexpr int kMaxDepth = 256;

constexpr size_t kRecordMax = 32 * 1024;

std::string recordName(std::string_view item) { return fmt::format(".{}.json", item); }

// Writes the record of a trashed item atomically: a temporary file, flushed,
// renamed into place, the folder flushed. A record that cannot be written
// leaves the item in the trash with its stamp and name, never lost.
void writeRecord(int trash, const std::string& item, const std::string& rel) {
    base::Json j;
    j["path"] = rel;
    j["deletedAt"] = base::formatRFC3339(base::Time::now());
    const std::string text = base::dumpJSON(j) + "\n";
    const std::string name = recordName(item);
    const std::string tmp = name + ".tmp";
    UniqueFd fd(openat(trash, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    if (base::writeAll(fd.get(), text) != 0 || fsync(fd.get()) != 0 ||
        renameat(trash, tmp.c_str(), trash, name.c_str()) != 0) {
        unlinkat(trash, tmp.c_str(), 0);
        return;
    }
    fsync(trash);
}

struct Record {
    std::string rel;  // where it was inside the share
    base::Time deletedAt;
};

// "YYYYMMDD-HHMMSS-" at the start of a trash name, as local time.
std::optional<base::Time> stampTime(std::string_view name) {
    if (name.size() < 16 || name[8] != '-' || name[15] != '-') return std::nullopt;
    struct tm tm{};
    auto num = [&](size_t at, size_t len) {
        int v = 0;
        for (size_t i = at; i < at + len; ++i) {
            if (name[i] < '0' || name[i] > '9') return -1;
            v = v * 10 + (name[i] - '0');
        }
        return v;
    };
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(9, 2);
    tm.tm_min = num(11, 2);
    tm.tm_sec = num(13, 2);
    if (tm.tm_year < 0 || tm.tm_mon < 0 || tm.tm_mday < 0 || tm.tm_hour < 0 || tm.tm_min < 0 || tm.tm_sec < 0)
        return std::nullopt;
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    if (t == -1) return std::nullopt;
    return base::Time::fromUnix(t);
}

// The record of an item, or what its name says when it has none (or a
// record that does not read).
Record readRecord(int trash, const std::string& item, const struct stat& st) {
    Record r;
    UniqueFd fd(openat(trash, recordName(item).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd) {
        // A path of 4,096 bytes, every one escaped, fits; anything longer is not a record of ours.
        std::string text(kRecordMax, '\0');
        size_t got = 0;
        for (ssize_t n; got < text.size() && (n = ::read(fd.get(), text.data() + got, text.size() - got)) > 0;)
            got += static_cast<size_t>(n);
        text.resize(got);
        if (!text.empty()) {
            auto j = base::Json::parse(text, nullptr, false);
            if (j.is_object() && j.contains("path") && j["path"].is_string()) {
                r.rel = base::cleanRel(j["path"].get<std::string>());
                if (j.contains("deletedAt") && j["deletedAt"].is_string())
                    if (auto t = base::parseRFC3339(j["deletedAt"].get<std::string>())) r.deletedAt = *t;
            }
        }
    }
    if (r.rel.empty()) r.rel = item.size() > 16 && stampTime(item) ? item.substr(16) : item;
    if (r.deletedAt.isZero()) r.deletedAt = stampTime(item).value_or(mtimeOf(st));
    return r;
}

// The share's trash folder (O_PATH), or -errno.
int openTrash(const ShareDir& s, int flags = O_PATH | O_DIRECTORY) { return s.open(kTrash, flags); }

// Where an item comes back: the first of name, "stem (2).ext", ... that is free.
std::string numbered(const std::string& name, bool dir, int n) {
    if (n == 1) return name;
    const size_t dot = dir ? std::string::npos : name.rfind('.');
    if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
    return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

// Opens (O_PATH) the folder rel of the share, creating the missing ones on
// the way when create is set. -errno on failure.
int openFolder(const ShareDir& s, const std::string& rel, bool create) {
    int fd = s.open(rel, O_PATH | O_DIRECTORY);
    if (fd != -ENOENT || !create) return fd;
    int top = s.open("", O_PATH | O_DIRECTORY);
    if (top < 0) return top;
    UniqueFd at(top);
    std::string sofar;
    for (size_t i = 0; i <= rel.size();) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        const std::string part = rel.substr(i, j - i);
        i = j + 1;
        sofar = joinRel(sofar, part);
        if (mkdirat(at.get(), part.c_str(), 0775) != 0 && errno != EEXIST) return -errno;
        // Opened beneath the share again, so a link put there meanwhile is judged like any other.
        int next = s.open(sofar, O_PATH | O_DIRECTORY);
        if (next < 0) return next;
        at.reset(next);
    }
    return at.release();
}

}  // namespace

// The share's trash folder (O_PATH), made when missing; or -errno. Anything
// but a folder holding the name (a file, a link, made outside the agent) is
// moved into a new trash as its first item: deletes go on, nothing is lost,
// and no link decides where deleted items go.
static int usableTrash(const ShareDir& s, const std::string& stamp) {
    const int share = s.fd.get();
    int e = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = openat(share, kTrash, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return fd;
        e = errno;
        if (e == ENOENT) {
            if (mkdirat(share, kTrash, 0775) != 0 && errno != EEXIST) return -errno;
            continue;
        }
        if (e != ENOTDIR && e != ELOOP) return -e;
        uint32_t n = 0;
        base::randomBytes(&n, sizeof n);
        const std::string fresh = ".trash-" + std::to_string(n);
        if (mkdirat(share, fresh.c_str(), 0775) != 0) return -errno;
        UniqueFd freshFd(openat(share, fresh.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        e = freshFd ? renameNoReplace(share, kTrash, freshFd.get(), stamp + "-.trash") : errno;
        if (e == 0) e = renameNoReplace(share, fresh, share, kTrash);
        if (e != 0) {
            // Put back whatever moved, so a lost race leaves things as they were.
            if (freshFd) (void)renameNoReplace(freshFd.get(), stamp + "-.trash", share, kTrash);
            (void)unlinkat(share, fresh.c_str(), AT_REMOVEDIR);
        }
    }
    return -(e != 0 ? e : EAGAIN);
}

namespace {

// Puts name (in dir) into the share's trash with a record of where it was:
// moved there, or with keep a second name for the same file (a hard link),
// so the caller can still replace the original atomically. Returns the
// trash's descriptor and the item's name there.
struct Trashed {
    UniqueFd trash;
    std::string item;
};
base::Result<Trashed> toTrash(const ShareDir& s, int dir, const std::string& name, const std::string& rel, bool keep) {
    const std::string stamp = trashStamp();
    const std::string shown = baseOf(rel);
    const std::string trashFull = s.full(kTrash);
    int fd = usableTrash(s, stamp);
    if (fd < 0) return base::fail(sysError("mkdir", trashFull, -fd));
    UniqueFd trash(fd);
    // One second of resolution: a second item of the same name in the same
    // second gets a number rather than replacing the first.
    for (int n = 1;; ++n) {
        const std::string item = n == 1 ? fmt::format("{}-{}", stamp, shown) : fmt::format("{}-{}-{}", stamp, n, shown);
        int e = keep ? (::linkat(dir, name.c_str(), trash.get(), item.c_str(), 0) == 0 ? 0 : errno)
                     : renameNoReplace(dir, name, trash.get(), item);
        if (e == 0) {
            writeRecord(trash.get(), item, rel);
            return Trashed{std::move(trash), item};
        }
        if (e != EEXIST || n >= 1000)
            return base::fail(sysError(keep ? "link" : "rename", s.full(rel) + " " + trashFull + "/" + item, e));
    }
}

}  // namespace

base::Status trashItem(const ShareDir& s, int dir, const std::string& name, const std::string& rel) {
    auto t = toTrash(s, dir, name, rel, false);
    if (!t) return base::fail(t.error());
    return {};
}

base::Status placeUpload(const ShareDir& s, int dir, const std::string& tmp, const std::string& name,
                         const std::string& rel, const std::string& what) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat st{};
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return base::fail(sysError("stat", what, errno));
            // Nothing holds the name: the disk seam's rename, whose order with
            // the flushes decides what a power cut leaves.
            if (int e = base::disk().Rename(dir, tmp.c_str(), dir, name.c_str()))
                return base::fail(sysError("rename", what, e));
            return {};
        }
        if (S_ISDIR(st.st_mode)) return base::fail(sysError("rename", what, EISDIR));
        // The old file gets a second name in the trash, then the new one
        // takes its place in one rename: at no moment is the name missing,
        // and a failed rename only takes the trash's name away again.
        auto kept = toTrash(s, dir, name, rel, true);
        if (!kept) {
            const int e = kept.error().errnum();
            if (e != EPERM && e != EXDEV && e != ENOTSUP && e != EMLINK) return base::fail(kept.error());
            // No second names on this file system: to the trash first, then into place.
            if (auto r = trashItem(s, dir, name, rel); !r) return r;
            continue;
        }
        if (int e = base::disk().Rename(dir, tmp.c_str(), dir, name.c_str())) {
            (void)::unlinkat(kept->trash.get(), kept->item.c_str(), 0);
            (void)::unlinkat(kept->trash.get(), recordName(kept->item).c_str(), 0);
            return base::fail(sysError("rename", what, e));
        }
        return {};
    }
    return base::fail(sysError("rename", what, EEXIST));
}

int removeTree(int dir, const std::string& name, int depth) {
    if (unlinkat(dir, name.c_str(), 0) == 0) return 0;
    if (errno != EISDIR && errno != EPERM) return errno;
    if (depth >= kMaxDepth) return ELOOP;
    UniqueFd fd(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno;
    // In batches, so that a folder of a million files costs a bounded list
    // and at most one descriptor per level is held.
    for (;;) {
        std::vector<std::string> batch;
        int e = forEachEntry(fd.get(), [&](std::string_view n, unsigned char) {
            if (batch.size() < 1024) batch.emplace_back(n);
        });
        if (e != 0) return e;
        if (batch.empty()) break;
        for (const auto& n : batch)
            if (int r = removeTree(fd.get(), n, depth + 1); r != 0 && r != ENOENT) return r;
    }
    fd.reset();
    if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
}

int removeTree(int dir, const std::string& name) { return removeTree(dir, name, 0); }

}  // namespace detail

using namespace detail;

namespace {

base::Result<ShareDir> shareOf(const FS& fs, std::string_view share, std::string_view op) {
    auto t = target(fs, share, "", op);
    if (!t) return base::fail(t.error());
    ShareDir s;
    if (int e = openShare(*t, s)) return base::fail(sysError(op, t->full(), e));
    return s;
}

// Calls fn(item name, its stat) for every item of the trash at fd.
template <class F>
int forEachItem(int trash, F&& fn) {
    return forEachEntry(trash, [&](std::string_view name, unsigned char) {
        if (name.empty() || name.front() == '.') return;  // records and temporary files
        const std::string n(name);
        struct stat st{};
        if (fstatat(trash, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        fn(n, st);
    });
}

// Removes one item and its record; 0 or errno.
int removeItem(int trash, const std::string& item) {
    int e = removeTree(trash, item);
    if (e == 0 || e == ENOENT) unlinkat(trash, recordName(item).c_str(), 0);
    return e;
}

bool validItem(std::string_view name) { return validName(name) && name.front() != '.'; }

}  // namespace

bool inTrash(std::string_view rel) {
    const std::string r = base::cleanRel(rel);
    return r == kTrash || r.starts_with(std::string(kTrash) + "/");
}

void to_json(base::Json& j, const TrashItem& t) {
    j = base::Json::object();
    j["name"] = t.Name;
    j["path"] = t.Path;
    j["deletedAt"] = base::formatRFC3339Local(t.DeletedAt);
    j["dir"] = t.Dir;
    j["size"] = t.Size;
    j["kind"] = t.Kind;
}

base::Result<std::vector<TrashItem>> ListTrash(const FS& fs, std::string_view share) {
    auto s = shareOf(fs, share, "open");
    if (!s) return base::fail(s.error());
    std::vector<TrashItem> out;
    int fd = openTrash(*s, O_RDONLY | O_DIRECTORY);
    if (fd == -ENOENT) return out;
    if (fd < 0) return base::fail(sysError("open", s->full(kTrash), -fd));
    UniqueFd trash(fd);
    int e = forEachItem(trash.get(), [&](const std::string& name, const struct stat& st) {
        Record r = readRecord(trash.get(), name, st);
        TrashItem t;
        t.Name = name;
        t.Path = joinRel(std::string(share), r.rel);
        t.DeletedAt = r.deletedAt;
        t.Dir = S_ISDIR(st.st_mode);
        t.Size = t.Dir ? 0 : static_cast<int64_t>(st.st_size);
        t.Kind = t.Dir ? "folder" : kindOf(baseOf(r.rel));
        out.push_back(std::move(t));
    });
    if (e != 0) return base::fail(sysError("readdirent", s->full(kTrash), e));
    std::sort(out.begin(), out.end(), [](const TrashItem& a, const TrashItem& b) {
        if (a.DeletedAt != b.DeletedAt) return a.DeletedAt > b.DeletedAt;
        return a.Name < b.Name;
    });
    return out;
}

base::Result<std::string> RestoreTrash(const FS& fs, std::string_view share, std::string_view name,
                                       std::optional<std::string_view> toFolder) {
    if (!validItem(name)) return base::fail("no such item in the trash");
    auto s = shareOf(fs, share, "rename");
    if (!s) return base::fail(s.error());
    int fd = openTrash(*s);
    if (fd == -ENOENT) return base::fail("no such item in the trash");
    if (fd < 0) return base::fail(sysError("open", s->full(kTrash), -fd));
    UniqueFd trash(fd);
    const std::string item(name);
    struct stat st{};
    if (fstatat(trash.get(), item.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::fail("no such item in the trash");
    const Record r = readRecord(trash.get(), item, st);

    std::string folder = toFolder ? base::cleanRel(*toFolder) : parentOf(r.rel);
    if (inTrash(folder)) return base::fail("items in the trash are restored from the trash");
    std::string base = baseOf(r.rel);
    if (!validName(base)) base = item;
    fd = openFolder(*s, folder, !toFolder);
    if (fd == -kOutside) return base::fail(outside());
    if (fd == -ENOENT || fd == -ENOTDIR) return base::fail("folder not found");
    if (fd < 0) return base::fail(sysError("open", s->full(folder), -fd));
    UniqueFd dest(fd);
    for (int n = 1; n < 1000; ++n) {
        const std::string candidate = numbered(base, S_ISDIR(st.st_mode), n);
        const std::string rel = joinRel(folder, candidate);
        int e = renameNoReplace(trash.get(), item, dest.get(), candidate);
        if (e == EEXIST) continue;
        if (e == ENOENT) return base::fail("no such item in the trash");  // restored by someone else meanwhile
        if (e != 0) return base::fail(sysError("rename", s->full(kTrash) + "/" + item + " " + s->full(rel), e));
        unlinkat(trash.get(), recordName(item).c_str(), 0);
        return joinRel(std::string(share), rel);
    }
    return base::fail("a file with that name already exists");
}

base::Result<int64_t> EmptyTrash(const FS& fs, std::string_view share, const std::vector<std::string>& names) {
    auto s = shareOf(fs, share, "remove");
    if (!s) return base::fail(s.error());
    int fd = openTrash(*s, O_RDONLY | O_DIRECTORY);
    if (fd == -ENOENT) return names.empty() ? base::Result<int64_t>(0) : base::fail("no such item in the trash");
    if (fd < 0) return base::fail(sysError("open", s->full(kTrash), -fd));
    UniqueFd trash(fd);
    std::vector<std::string> todo;
    if (names.empty()) {
        int e = forEachItem(trash.get(), [&](const std::string& n, const struct stat&) { todo.push_back(n); });
        if (e != 0) return base::fail(sysError("readdirent", s->full(kTrash), e));
    } else {
        for (const auto& n : names) {
            struct stat st{};
            if (!validItem(n) || fstatat(trash.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return base::fail("no such item in the trash");
        }
        todo = names;
    }
    int64_t removed = 0;
    for (const auto& n : todo) {
        int e = removeItem(trash.get(), n);
        if (e == ENOENT) continue;
        if (e != 0) return base::fail(sysError("remove", s->full(kTrash) + "/" + n, e));
        ++removed;
    }
    return removed;
}

int64_t PurgeTrash(const FS& fs, std::string_view share, base::Time before) {
    auto s = shareOf(fs, share, "remove");
    if (!s) return 0;
    UniqueFd trash(openTrash(*s, O_RDONLY | O_DIRECTORY));
    if (!trash) return 0;
    std::vector<std::string> old;
    (void)forEachItem(trash.get(), [&](const std::string& n, const struct stat& st) {
        if (readRecord(trash.get(), n, st).deletedAt < before) old.push_back(n);
    });
    int64_t removed = 0;
    for (const auto& n : old)
        if (removeItem(trash.get(), n) == 0) ++removed;
    return removed;
}

}  // namespace pelrin::files
