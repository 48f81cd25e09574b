#pragma once
// Folders and selections of one share as a zip archive, streamed.
//
// OpenZip resolves and opens what was chosen beneath the share (links that
// leave it refused with "path outside share", as everywhere in the store)
// and counts the entries under a bound, so an archive that would be too
// large fails before anything is sent. WriteZip then walks the opened
// folders again by descriptor, never by path: every folder and file inside
// is opened relative to its parent with O_NOFOLLOW, so links inside a
// chosen folder are left out (followed nowhere, in or out of the share) and
// a folder swapped for a link while the archive is written is passed over.
// Devices, pipes and sockets are left out; so are the share's ".trash" and
// temporary ".upload-" files. A file that grows while it is read ends at the
// size it had when its entry began; one that shrinks ends where it ends (the
// entry's size and CRC say what was sent).
//
// Memory: the writer's buffer, one open folder per level of depth, and the
// central directory (bounded by the entry limit).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/fs.h"
#include "files/zip_writer.h"

namespace pelrin::files {

// What a download may hold at most.
inline constexpr int64_t kZipEntryLimit = 100000;
inline constexpr int kZipDepthLimit = 64;

struct ZipItem {
    std::string Name;  // the top name inside the archive
    bool Dir = false;
    UniqueFd Fd;       // O_RDONLY of the folder or file
};

struct ZipSource {
    std::vector<ZipItem> Items;
    std::string FileName;  // the download's name: "<folder or item>.zip"
    int64_t Entries = 0;   // counted when opened
    dev_t ShareDev = 0;    // the share folder, to recognise its top level
    ino_t ShareIno = 0;
};

// The folder dir of share as a whole (names empty), or the named items in
// it. Errors: "path outside share"; "invalid name" for a name that is not a
// single element; "two chosen items have the same name"; the system's error
// (ENOENT: a missing item); "too many files for one download (at most
// 100000 files and folders)"; "folders nested too deeply for one download".
base::Result<ZipSource> OpenZip(const FS& fs, std::string_view share, std::string_view dir,
                                const std::vector<std::string>& names, int64_t entryLimit = kZipEntryLimit);

// Streams the archive into the writer, ending with Finish. False when the
// writer's sink gave up (the client went away).
bool WriteZip(ZipSource& src, ZipWriter& out);

}  // namespace pelrin::files
