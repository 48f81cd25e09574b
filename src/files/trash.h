#pragma once
// A share's trash you can open: what is in it, putting an item back, and
// removing items for good.
//
// Layout: deleted items live in the share's ".trash" folder under
// "YYYYMMDD-HHMMSS-<name>" (or "YYYYMMDD-HHMMSS-<n>-<name>" for a second
// item of that name in the same second). Beside each one a hidden record
// ".<trash name>.json" ({"path": where it was inside the share, "deletedAt"})
// keeps its original location, written atomically, so a trash name never has
// to encode it. An item without a record (deleted before records existed, or
// by a power cut between the move and the record) is shown at the top of the
// share under the name its trash name carries, deleted at its stamp's time.
//
// Every operation works beneath the share's folder like the rest of the
// store ("path outside share" for a trash or a folder that leads out of it).
// Thread safety: as FS; two restores of one item race on a rename and
// exactly one wins.
//
// Errors: "no such item in the trash", "folder not found",
// "items in the trash are restored from the trash", and the system's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "files/fs.h"

namespace pelrin::files {

struct TrashItem {
    std::string Name;     // its name inside ".trash": what restore and remove take
    std::string Path;     // where it was: share/folders/name
    base::Time DeletedAt;
    bool Dir = false;
    int64_t Size = 0;     // 0 for folders
    std::string Kind;     // "folder" or kindOf(the original name)
};

// {"name","path","deletedAt","dir","size","kind"}.
void to_json(base::Json& j, const TrashItem& t);

// The items of a share's trash, the most recently deleted first. A share
// without a trash has an empty one.
base::Result<std::vector<TrashItem>> ListTrash(const FS& fs, std::string_view share);

// Puts an item back where it was (recreating missing folders on the way),
// or into the folder toFolder (share-relative; it must exist). Never
// replaces anything: when the name is taken the item comes back as
// "name (2).ext", "name (3).ext", ... Returns the path it now has
// (share/folders/name).
base::Result<std::string> RestoreTrash(const FS& fs, std::string_view share, std::string_view name,
                                       std::optional<std::string_view> toFolder = std::nullopt);

// Removes the named items for good (all of them when names is empty) and
// returns how many were removed. Folders go whole.
base::Result<int64_t> EmptyTrash(const FS& fs, std::string_view share, const std::vector<std::string>& names);

// Removes every item deleted before the instant given; never fails (an
// unreadable trash is left for the next time). Returns how many went.
int64_t PurgeTrash(const FS& fs, std::string_view share, base::Time before);

// How long an item stays in the trash before PurgeTrash takes it.
inline constexpr auto kTrashKeep = std::chrono::hours(24 * 30);

// Whether a share-relative path lies in the share's trash.
bool inTrash(std::string_view rel);

namespace detail {
struct ShareDir;
// Moves dir/name (the item originally at rel, whatever dir/name is called
// now) into the share's trash and writes its record. Failures read
// "mkdir <trash>: ..." or "rename <item> <trash name>: ...".
base::Status trashItem(const ShareDir& s, int dir, const std::string& name, const std::string& rel);
// Renames the finished upload dir/tmp to dir/name. A file already there is
// swapped out in the same step (RENAME_EXCHANGE, where the file system has
// it) and moved to the trash, so readers see the old file or the new one,
// never neither, and the old one is never lost; a folder there is refused.
// Failures read "rename <what>: ...".
base::Status placeUpload(const ShareDir& s, int dir, const std::string& tmp, const std::string& name,
                         const std::string& rel, const std::string& what);
// Removes dir/name and everything below it, without following links.
// 0 or errno.
int removeTree(int dir, const std::string& name);
}  // namespace detail

}  // namespace pelrin::files
