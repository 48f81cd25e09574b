#pragma once
// The share file store: the only road by which the agent touches the
// household's files.
//
// The data volume holds one folder per share (Root/<share>); every path the
// console sends is a share name followed by a path inside that share. The
// store confines every operation to its share, also against symbolic links
// and against links swapped in while an operation runs: each operation
// opens the share's real folder once and resolves the rest beneath that
// descriptor with the kernel's help (openat2 with RESOLVE_BENEATH), or, on
// kernels without it, with a component-by-component walk that opens every
// element with O_NOFOLLOW and follows a link only when its target stays in
// the share. Changes (mkdir, rename, unlink, temporary files) are made
// relative to the descriptor of the final folder and never follow the last
// name, so nothing a household member does inside a share (over SMB, say)
// can make the agent, running as root, read or write outside it.
//
// Links inside a share work; a link that leaves its share is listed (as a
// non-folder entry) but every operation that names it or passes through it
// fails with "path outside share".
//
// Thread safety: FS is a plain value with no state and no lock; any number
// of threads may call it at once. Correctness rests on the file system
// (an upload's final rename is atomic; the later of two uploads wins).
//
// Errors: the store's own refusals have the exact texts below, no errno and
// a kind: "path outside share" (Outside), "invalid folder name", "invalid
// name", "invalid file name" (Invalid), "a file with that name already
// exists" (Exists), "cannot delete a share from the file manager"
// (Forbidden). Every other failure is the system's, as "<op> <absolute
// path>: <text>" (for example "mkdir /srv/Photos/2024: file exists"),
// keeping its errno and of its errno's kind, so a read-only volume (EROFS)
// or a missing file (ENOENT) is recognised by the API.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace pelrin::files {

// One row of a folder listing.
struct Entry {
    std::string Name;      // the entry's own name
    std::string Path;      // share-relative: share/folders/name, cleaned, no leading "/"
    bool Dir = false;      // a symbolic link is never a folder here
    int64_t Size = 0;      // 0 for folders; a link's own size for links
    base::Time Modified;
    std::string Kind;      // "folder", or kindOf(Name)
    int64_t Items = 0;     // entries directly inside a folder (hidden ones too); 0 for files
};

// {"name","path","dir","size","modified","kind","items"}, in that order;
// "modified" in the agent's local zone with its offset.
void to_json(base::Json& j, const Entry& e);
// The same object appended as text, for listings of many thousand entries.
void appendJSON(std::string& out, const Entry& e);

// A console path split into the share name and the path inside it.
struct SharePath {
    std::string Share;
    std::string Rest;
};

// Cleans "/" + p lexically (".." never climbs above the top) and splits at
// the first "/". "", "/", "." and paths climbing to the top give two empty
// strings; "../../etc/passwd" gives "etc" and "passwd". A backslash is an
// ordinary character.
SharePath Split(std::string_view p);

// Whether a single new name is acceptable: not empty, not "." or "..", no
// "/", "\" or NUL, at most 255 bytes.
bool validName(std::string_view name);

// Whether name may not be made in folder (share-relative, cleaned) by the
// agent: ".trash" at a share root is the trash's own name.
bool reservedName(std::string_view folder, std::string_view name);

// The kind of a file name by its last extension, without regard to case:
// "image", "video", "audio", "doc", "sheet", "slides", "pdf", "archive",
// "code", or "file" for every other extension and for names without one.
std::string kindOf(std::string_view name);

// Hands path itself (not a link's target) to the owner and group of its
// parent folder. Failures are ignored.
void inheritOwner(const std::string& path);

// An owned file descriptor, closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A regular file opened for reading inside a share (for downloads).
struct OpenFile {
    UniqueFd File;          // O_RDONLY, blocking, close-on-exec
    int64_t Size = 0;
    base::Time Modified;
    std::string Name;       // the last element of the path
    std::string Path;       // absolute path, unresolved
};

// The file count and byte total of a share.
struct ShareTotals {
    int64_t Files = 0;
    int64_t Bytes = 0;
};

// A byte source for uploads: fills up to len bytes of buf and returns how
// many it placed there, 0 at the end of the stream, or an error (a client
// that went away, a broken body).
using Reader = std::function<base::Result<size_t>(char* buf, size_t len)>;

struct FS {
    std::string Root;           // the data volume; share s is the folder Root/s
    bool InheritOwner = false;  // hand new files and folders to the parent folder's owner

    // The absolute path of rel inside share, unresolved. Refuses a bad share
    // name ("", ".", "..", containing "/" or "\") and a path whose nearest
    // existing ancestor lies outside the share's real folder. A share folder
    // or path that does not exist is accepted and fails later in the
    // operation that uses it.
    base::Result<std::string> Resolve(std::string_view share, std::string_view rel) const;

    // The visible entries of a folder (names starting with "." are hidden),
    // folders first, then by lower-cased name. An empty folder gives an
    // empty list.
    base::Result<std::vector<Entry>> List(std::string_view share, std::string_view rel) const;

    // Files and bytes of a share (upload leftovers not counted), walking at most limit entries (the share
    // folder itself included) in lexical order without following links.
    // Never fails: an unresolvable share counts as empty, unreadable parts
    // are passed over, and beyond the limit the totals are partial.
    ShareTotals ShareStats(std::string_view share, int64_t limit) const;

    // Creates the folder parent/name (0775, less the umask). Mkdir, Rename
    // and Save refuse a name that reservedName holds back, with their
    // invalid-name texts.
    base::Status Mkdir(std::string_view share, std::string_view parent, std::string_view name) const;

    // Gives rel a new name in the same folder; never replaces anything.
    base::Status Rename(std::string_view share, std::string_view rel, std::string_view newName) const;

    // Moves rel into the share's ".trash" as "YYYYMMDD-HHMMSS-<name>" (local
    // time). An item deleted within the same second as one of the same name
    // gets "YYYYMMDD-HHMMSS-<n>-<name>" (n = 2, 3, ...); nothing in the trash
    // is ever replaced. When something other than a folder holds the name
    // ".trash" (a file or a link made outside the agent), it becomes the
    // first item of a new trash, so deletes go on and nothing is lost.
    // A record of where it was is kept beside it (see trash.h).
    base::Status Delete(std::string_view share, std::string_view rel) const;

    // Streams an upload into dir/name: a ".upload-<random>" file created
    // exclusively in the target folder, written, flushed to disk, then
    // renamed into place. A file of that name is replaced, and moved to the
    // share's trash in the same step, never lost (see trash.h). On any failure
    // (the reader's error, a full disk, an exception thrown by the reader)
    // the temporary file is removed. Returns the bytes written.
    base::Result<int64_t> Save(std::string_view share, std::string_view dir, std::string_view name,
                               const Reader& in) const;

    // Removes the temporary files of uploads that a crash or power cut left
    // anywhere in the share, without following links. Only for start-up,
    // before any upload can be under way. Returns how many were removed.
    int64_t SweepUploads(std::string_view share) const;

    // Opens a regular file inside the share for reading, following links
    // that stay in it. "path outside share" as Resolve; anything else (a
    // missing file, a folder, a pipe or device node) is an error with the
    // system's text, never a blocking open.
    base::Result<OpenFile> Open(std::string_view share, std::string_view rel) const;

    // inheritOwner(path) when InheritOwner is set.
    void adopt(const std::string& path) const;
};

// How paths are resolved beneath a share. Auto uses openat2 where the kernel
// has it and the component walk where it does not; Walk forces the walk
// (so both are tested on every machine). Process-wide.
enum class Resolution { Auto, Walk };
void setResolution(Resolution r);

}  // namespace pelrin::files
