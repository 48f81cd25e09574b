#pragma once
// Uploads that survive a dropped connection: a file is received in pieces,
// each appended at the offset the last one ended, until its announced
// length is reached.
//
// The partial file is ".upload-<id>" in the target folder (hidden from
// listings like every upload in progress), created exclusively with mode
// 0600. A piece counts only once it has reached the disk: the offset that
// is reported, and from which the next piece must start, moves after the
// flush. A piece cut off midway keeps what arrived and was flushed. When
// the last byte is in, the file is finished as an ordinary upload is: mode
// 0664, handed to the folder's owner where the store does that, renamed
// over the name (replacing a file of that name) and the folder flushed.
//
// Every piece resolves the target folder beneath its share again (links
// out of the share refused, a folder swapped for a link found out), so
// nothing that happens in the share between pieces moves the writes
// elsewhere. An upload untouched for 24 hours expires: its record and its
// partial file are removed by the next call that looks.
//
// Records are kept in a state file when one is named (written atomically
// when an upload starts, ends or is cancelled, and as its offset moves on by
// SaveEvery bytes, always after the piece's flush), so uploads go on after
// a restart of the agent, from the offset last written, and partial files
// left by a restart still expire. Bounds: kMaxPerOwner uploads in progress per owner, kMaxUploads in all.
//
// Thread safety: all operations may be called from many threads; one
// upload takes one piece at a time (a second one meanwhile is refused).

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "files/fs.h"

namespace pelrin::files {

struct ResumableUpload {
    std::string Id;        // 32 lower-case hexadecimal digits
    std::string Owner;     // whoever created it; only they may continue it
    std::string Share;
    std::string Dir;       // share-relative folder
    std::string Name;      // the file's name once finished
    uint64_t Length = 0;   // announced size
    uint64_t Offset = 0;   // bytes received and flushed
    std::string Metadata;  // as the client sent it, given back unchanged
    base::Time Expires;
    bool Finished = false; // the file is in place (the record is gone)
};

// Refusals, in these exact words (the API maps them to statuses).
inline constexpr const char* kUploadNotFound = "no such upload";
inline constexpr const char* kUploadOffset = "the upload does not continue at that offset";
inline constexpr const char* kUploadBusy = "this upload is already receiving data";
inline constexpr const char* kUploadTooLong = "more data than the upload's length";
inline constexpr const char* kUploadTooMany = "too many uploads in progress; finish or cancel some first";

class Resumables {
public:
    static constexpr size_t kMaxPerOwner = 16;
    static constexpr size_t kMaxUploads = 256;
    static constexpr base::Duration kExpiry = std::chrono::hours(24);

    // statePath: where the records are kept; empty keeps them in memory only.
    Resumables(const FS* fs, base::Clock now, std::string statePath = "")
        : fs_(fs), now_(std::move(now)), statePath_(std::move(statePath)) {}

    // Reads the records of an earlier run (a missing file is no records),
    // then removes those that expired meanwhile.
    base::Status Load();

    // Flushes a partial file's data to the disk: 0, or -1 with errno (a seam
    // for tests; fdatasync by default).
    std::function<int(int fd)> Flush = [](int fd) { return ::fdatasync(fd); };
    // How far an offset moves on before the state file is written again:
    // a restart costs at most this much sent again, and pieces do not each
    // wait for a state file to reach the disk.
    uint64_t SaveEvery = 512ull << 20;

    // A new, empty upload of length bytes to dir/name in share. Refuses an
    // invalid name ("invalid file name"), a name that is an existing folder
    // (the system's EISDIR error), and the bounds above.
    base::Result<ResumableUpload> Create(std::string owner, std::string_view share, std::string_view dir,
                                         std::string_view name, uint64_t length, std::string metadata);

    // The upload as it stands; kUploadNotFound when unknown, expired or
    // another owner's.
    base::Result<ResumableUpload> Get(std::string_view id, std::string_view owner);

    // Appends the bytes of in at offset (which must equal the upload's
    // offset), at most up to its length, flushes them, and finishes the file
    // when the length is reached. A reader that fails midway still leaves
    // what was flushed counted; the result then carries the reader's error.
    struct Appended {
        ResumableUpload Upload;
        std::optional<base::Error> ReadError;
    };
    base::Result<Appended> Append(std::string_view id, std::string_view owner, uint64_t offset, const Reader& in);

    // Cancels an upload and removes its partial file.
    base::Status Remove(std::string_view id, std::string_view owner);

    // Removes every expired upload that is not receiving data.
    void Sweep();

private:
    struct Record {
        ResumableUpload up;
        bool busy = false;  // a piece is being received
        uint64_t saved = 0; // the offset the state file holds
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    void discard(const ResumableUpload& up) const;
    // Writes every record to the state file, if there is one.
    base::Status saveLocked();

    const FS* fs_;
    base::Clock now_;
    std::string statePath_;
    std::mutex mu_;
    std::map<std::string, Record, std::less<>> uploads_;
};

}  // namespace pelrin::files
