// Resumable uploads: records in memory, partial files beside their target.

#include "base/path.h"
#include "files/resumable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/state_file.h"
#include "files/beneath.h"
#include "files/path.h"
#include "files/share_open.h"

namespace pelrin::files {
namespace {

using detail::outside;
using detail::sysError;

// The id is 32 hexadecimal digits, drawn in Create or checked in Load, so the name cannot hold a
// slash and stays in its folder.
std::string partialName(std::string_view id) { return ".upload-" + std::string(id); }

// The target folder of an upload, opened beneath its share for one call.
struct Folder {
    std::string root;  // the share folder's path
    UniqueFd share;
    UniqueFd dir;      // O_RDONLY, so that it can be flushed
    std::string full;  // the folder's absolute path, for messages
};

base::Result<Folder> openFolder(const FS& fs, std::string_view share, std::string_view dir) {
    auto opened = detail::openShareFolder(fs, share);
    if (!opened) return base::fail(opened.error());
    Folder f;
    f.root = std::move(opened->root);
    f.share = std::move(opened->fd);
    const std::string rel = base::cleanRel(dir);
    f.full = rel.empty() ? f.root : f.root + "/" + rel;
    // System calls stop at a NUL, so a path holding one would open another folder than the one
    // named.
    if (rel.find('\0') != std::string::npos) return base::fail(sysError("open", f.full, EINVAL));
    int fd = detail::openBeneath(f.share.get(), f.root, rel, O_RDONLY | O_DIRECTORY);
    // openBeneath returns a negative errno or -kOutside; sysError takes the positive value of
    // either.
    if (fd < 0) return base::fail(sysError("open", f.full, -fd));
    f.dir.reset(fd);
    return f;
}

// Returns 0 once all n bytes are written, or an errno. A short write goes round again with the
// rest: if 100 of 256 KiB were taken, 156 KiB follow at pos + 100 KiB.
int writeAt(int fd, const char* p, size_t n, off_t pos) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, pos);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += w;
        pos += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

void saveFailed(const base::Error& e) { base::logf("resumable uploads: {}", e.message()); }

}  // namespace

// The caller holds mu_. The whole list is written each time, so one upload's save also brings the
// offsets of the others up to date.
base::Status Resumables::saveLocked() {
    if (statePath_.empty()) return {};
    base::Json list = base::Json::array();
    for (auto& [id, r] : uploads_) {
        const ResumableUpload& u = r.up;
        list.push_back(base::Json{{"id", u.Id},         {"owner", u.Owner},   {"share", u.Share},
                                  {"dir", u.Dir},       {"name", u.Name},     {"length", u.Length},
                                  {"offset", u.Offset}, {"metadata", u.Metadata},
                                  {"expires", u.Expires.unixSeconds()}});
    }
    auto st = base::writeStateFile(statePath_, base::dumpJSON(list));
    // Only a write that worked moves saved on. After a failure the distance to Offset stays, so a
    // later piece tries again.
    if (st)
        for (auto& [id, r] : uploads_) r.saved = r.up.Offset;
    return st;
}

base::Status Resumables::Load() {
    if (statePath_.empty()) return {};
    auto text = base::readFile(statePath_);
    if (!text) {
        if (text.error().errnum() == ENOENT) return {};
        return base::fail(text.error());
    }
    // With exceptions off, text that does not parse gives a discarded value, which is no array
    // either, so the next check catches both cases.
    base::Json list = base::Json::parse(*text, nullptr, false);
    if (!list.is_array()) return base::fail(base::Error(statePath_ + ": not a list of uploads"));
    {
        std::lock_guard lk(mu_);
        for (const auto& j : list) {
            if (!j.is_object()) continue;
            ResumableUpload u;
            u.Id = j.value("id", "");
            u.Owner = j.value("owner", "");
            u.Share = j.value("share", "");
            u.Dir = j.value("dir", "");
            u.Name = j.value("name", "");
            u.Length = j.value("length", uint64_t{0});
            // Clamped so that a record claiming more than its length still meets the Offset ==
            // Length test that finishes an upload in Append.
            u.Offset = std::min(j.value("offset", uint64_t{0}), u.Length);
            u.Metadata = j.value("metadata", "");
            u.Expires = base::Time::fromUnix(j.value("expires", int64_t{0}));
            // The id becomes part of a file name and Name the target of a rename, so a record with
            // either one malformed is skipped and the rest still load.
            if (u.Id.size() != 32 || u.Id.find_first_not_of("0123456789abcdef") != std::string::npos ||
                !validName(u.Name))
                continue;
            uploads_[u.Id] = Record{u, false, u.Offset, std::make_shared<std::atomic<bool>>(false)};
        }
    }
    // Called after the block above has released mu_, because Sweep locks it itself and a
    // std::mutex cannot be taken twice by one thread.
    Sweep();
    return {};
}

base::Result<ResumableUpload> Resumables::Create(std::string owner, std::string_view share, std::string_view dir,
                                                 std::string_view name, uint64_t length, std::string metadata) {
    if (!validName(name)) return base::fail("invalid file name");
    // Positions are cast to off_t for pwrite and ftruncate; a larger length would not fit there.
    if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return base::fail(kUploadTooLong);
    // Expired uploads go first, so that they do not count towards the bounds below.
    Sweep();
    {
        std::lock_guard lk(mu_);
        const auto mine = std::count_if(uploads_.begin(), uploads_.end(),
                                        [&](const auto& kv) { return kv.second.up.Owner == owner; });
        if (uploads_.size() >= kMaxUploads || static_cast<size_t>(mine) >= kMaxPerOwner)
            return base::fail(kUploadTooMany);
    }
    auto f = openFolder(*fs_, share, dir);
    if (!f) return base::fail(f.error());
    const std::string target(name);
    const std::string targetFull = f->full + "/" + target;
    struct stat st{};
    // Looked at before any data is received: a folder of that name would make the rename fail only
    // after the last byte.
    if (fstatat(f->dir.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) return base::fail(sysError("rename", targetFull, EISDIR));
        if (S_ISLNK(st.st_mode)) {
            const std::string rel = detail::joinRel(base::cleanRel(dir), target);
            // Opened only to learn where the link leads. One that leaves the share is refused; a
            // dangling one passes, since the final rename replaces the link itself.
            int fd = detail::openBeneath(f->share.get(), f->root, rel, O_PATH);
            if (fd >= 0) ::close(fd);
            if (fd == -detail::kOutside) return base::fail(outside());
        }
    }

    ResumableUpload up;
    up.Owner = std::move(owner);
    up.Share = std::string(share);
    up.Dir = base::cleanRel(dir);
    up.Name = target;
    up.Length = length;
    up.Metadata = std::move(metadata);
    int err = 0;
    // O_EXCL makes an id whose partial file exists fail with EEXIST, and the next round draws a
    // new one. Errors other than that and EINTR end the loop at once.
    for (int attempt = 0; attempt < 10; ++attempt) {
        up.Id = base::randomHex(16);
        int fd = openat(f->dir.get(), partialName(up.Id).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            err = 0;
            break;
        }
        err = errno;
        if (err != EEXIST && err != EINTR) break;
    }
    if (err != 0) return base::fail(sysError("open", f->full + "/" + partialName(up.Id), err));
    up.Expires = now_() + kExpiry;
    std::lock_guard lk(mu_);
    uploads_[up.Id] = Record{up, false, 0, std::make_shared<std::atomic<bool>>(false)};
    // When the record cannot be saved, both it and the empty partial file are taken back, so no id
    // is handed out that a restart would forget.
    if (auto st = saveLocked(); !st) {
        uploads_.erase(up.Id);
        (void)unlinkat(f->dir.get(), partialName(up.Id).c_str(), 0);
        return base::fail(st.error());
    }
    return up;
}

base::Result<ResumableUpload> Resumables::Get(std::string_view id, std::string_view owner) {
    Sweep();
    std::lock_guard lk(mu_);
    auto it = uploads_.find(id);
    // Another owner's upload gets the same answer as an unknown id, so the reply does not reveal
    // that it exists.
    if (it == uploads_.end() || it->second.up.Owner != owner) return base::fail(kUploadNotFound);
    return it->second.up;
}

// Runs in three stages: the piece is checked and the upload marked busy under mu_, the data is
// received and flushed without the lock, and the outcome is recorded under mu_ again. In between,
// busy makes Sweep pass over the upload, a second Append fail and Remove leave the cleaning up to
// this call.
base::Result<Resumables::Appended> Resumables::Append(std::string_view id, std::string_view owner, uint64_t offset,
                                                      const Reader& in) {
    Sweep();
    ResumableUpload up;
    std::shared_ptr<std::atomic<bool>> cancelled;
    {
        std::lock_guard lk(mu_);
        auto it = uploads_.find(id);
        if (it == uploads_.end() || it->second.up.Owner != owner) return base::fail(kUploadNotFound);
        if (it->second.busy) return base::fail(kUploadBusy);
        if (offset != it->second.up.Offset) return base::fail(kUploadOffset);
        it->second.busy = true;
        up = it->second.up;
        // Sharing ownership of the flag lets the loop below read it without mu_.
        cancelled = it->second.cancelled;
    }
    // Whatever happens below, the upload takes pieces again afterwards.
    struct Release {
        Resumables* self;
        std::string id;
        // Looks the id up again because the record is gone after a finish or a cancel. The locks
        // taken further down are declared after release and so are let go before this runs;
        // otherwise it would deadlock.
        ~Release() {
            std::lock_guard lk(self->mu_);
            if (auto it = self->uploads_.find(id); it != self->uploads_.end()) it->second.busy = false;
        }
    } release{this, std::string(id)};

    auto f = openFolder(*fs_, up.Share, up.Dir);
    if (!f) return base::fail(f.error());
    const std::string partial = partialName(up.Id);
    const std::string partialFull = f->full + "/" + partial;
    // Without O_CREAT a missing partial file is an error, not a fresh start. O_NOFOLLOW refuses a
    // link, and O_NONBLOCK keeps a FIFO of that name from hanging the open.
    UniqueFd file(openat(f->dir.get(), partial.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return base::fail(sysError("open", partialFull, errno));
    struct stat st{};
    if (fstat(file.get(), &st) != 0) return base::fail(sysError("stat", partialFull, errno));
    if (!S_ISREG(st.st_mode)) return base::fail(base::Error(fmt::format("open {}: not a regular file", partialFull)));
    // Bytes past the counted offset were never flushed and confirmed: drop them.
    if (static_cast<uint64_t>(st.st_size) != up.Offset && ftruncate(file.get(), static_cast<off_t>(up.Offset)) != 0)
        return base::fail(sysError("truncate", partialFull, errno));

    constexpr size_t kChunk = 256 * 1024;
    auto buf = std::make_unique<char[]>(kChunk);
    constexpr uint64_t kWriteBack = 8 * 1024 * 1024;
    uint64_t pos = up.Offset;
    uint64_t startedBack = pos;
    std::optional<base::Error> readError;
    while (pos < up.Length && !cancelled->load()) {
        // Never asks for more than is missing: with 100 bytes to go, want is 100 and not 256 KiB.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, up.Length - pos));
        auto n = in(buf.get(), want);
        if (!n) {
            // Not returned at once: what arrived before the error is still flushed and counted.
            readError = n.error();
            break;
        }
        // The piece has ended, perhaps short of Length; the upload then stays open for the next
        // one.
        if (*n == 0) break;
        if (int e = writeAt(file.get(), buf.get(), *n, static_cast<off_t>(pos)))
            return base::fail(sysError("write", partialFull, e));
        pos += *n;
        // Start writing back what arrived so far without waiting for it, so
        // the flush at the end of the piece finds little left to do.
        if (pos - startedBack >= kWriteBack) {
            (void)sync_file_range(file.get(), static_cast<off_t>(startedBack), static_cast<off_t>(pos - startedBack),
                                  SYNC_FILE_RANGE_WRITE);
            startedBack = pos;
        }
    }
    if (cancelled->load()) {
        file.reset();
        (void)unlinkat(f->dir.get(), partial.c_str(), 0);
        std::lock_guard lk(mu_);
        uploads_.erase(std::string(id));
        if (auto st = saveLocked(); !st) saveFailed(st.error());
        return base::fail(kUploadNotFound);
    }
    // A piece counts once it is on the disk.
    if (pos != up.Offset && Flush(file.get()) != 0) return base::fail(sysError("sync", partialFull, errno));
    // A failed write or flush has returned before this point with the record at its old offset, so
    // the piece can be sent again from there.
    up.Offset = pos;
    up.Expires = now_() + kExpiry;

    // An upload of length 0 gets here on its first piece without reading anything.
    if (up.Offset == up.Length) {
        // Finished as an ordinary upload is.
        (void)fchmod(file.get(), 0664);
        if (fs_->InheritOwner) {
            struct stat ds{};
            // Best effort: when the folder's owner cannot be read or set, the file keeps the one
            // it has. Only EINTR is tried again.
            if (fstat(f->dir.get(), &ds) == 0)
                while (fchown(file.get(), ds.st_uid, ds.st_gid) != 0 && errno == EINTR) {
                }
        }
        // Closed by hand so that a late write error is seen before the file takes its name;
        // release keeps UniqueFd from closing the same number twice.
        if (::close(file.release()) != 0) return base::fail(sysError("close", partialFull, errno));
        const std::string targetFull = f->full + "/" + up.Name;
        if (renameat(f->dir.get(), partial.c_str(), f->dir.get(), up.Name.c_str()) != 0)
            return base::fail(sysError("rename", partialFull + " " + targetFull, errno));
        {
            std::lock_guard lk(mu_);
            // Dropped only after the rename. The other way round, a failed rename would leave a
            // partial file with no record for Sweep to find it by.
            uploads_.erase(std::string(id));
            if (auto st = saveLocked(); !st) saveFailed(st.error());
        }
        // Makes the rename itself last through a power cut. EINVAL means that the file system
        // cannot flush a folder, and is accepted.
        if (fsync(f->dir.get()) != 0 && errno != EINVAL) return base::fail(sysError("sync", f->full, errno));
        up.Finished = true;
        return Appended{up, readError};
    }
    std::lock_guard lk(mu_);
    if (auto it = uploads_.find(id); it != uploads_.end()) {
        it->second.up.Offset = up.Offset;
        it->second.up.Expires = up.Expires;
        // With the default SaveEvery of 512 MiB and nothing saved yet, pieces of 64 MiB cause a
        // write at the eighth, unless another upload's save came first.
        if (up.Offset - it->second.saved >= SaveEvery)
            if (auto st = saveLocked(); !st) saveFailed(st.error());
    }
    return Appended{up, readError};
}

base::Status Resumables::Remove(std::string_view id, std::string_view owner) {
    ResumableUpload up;
    {
        std::lock_guard lk(mu_);
        auto it = uploads_.find(id);
        if (it == uploads_.end() || it->second.up.Owner != owner) return base::fail(kUploadNotFound);
        if (it->second.busy) {
            // The piece being received stops at its next read and cleans up.
            it->second.cancelled->store(true);
            return {};
        }
        // Copied before the erase, since discard still needs the share, folder and id.
        up = it->second.up;
        uploads_.erase(it);
        if (auto st = saveLocked(); !st) saveFailed(st.error());
    }
    // Done after mu_ is released, so that slow folder lookups do not hold up other uploads.
    discard(up);
    return {};
}

void Resumables::Sweep() {
    std::vector<ResumableUpload> gone;
    {
        std::lock_guard lk(mu_);
        const base::Time now = now_();
        for (auto it = uploads_.begin(); it != uploads_.end();) {
            // A busy upload is spared even past its time, because Append is still writing to its
            // partial file.
            if (!it->second.busy && it->second.up.Expires < now) {
                gone.push_back(it->second.up);
                it = uploads_.erase(it);
            } else {
                ++it;
            }
        }
        if (!gone.empty())
            if (auto st = saveLocked(); !st) saveFailed(st.error());
    }
    for (const auto& up : gone) discard(up);
}

// Finds the folder beneath its share afresh, like every piece does. A folder or partial file that
// is already gone is not reported.
void Resumables::discard(const ResumableUpload& up) const {
    auto f = openFolder(*fs_, up.Share, up.Dir);
    if (f) (void)unlinkat(f->dir.get(), partialName(up.Id).c_str(), 0);
}

}  // namespace pelrin::files
