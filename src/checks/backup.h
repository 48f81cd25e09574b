#pragma once
// The boot-flash backup: every MTD partition read twice (the reads must
// agree), saved with a flush to disk, read back and compared again, plus a
// copy of the U-Boot environment. It only reads the flash, never writes it.
//
// BackupFlash keeps no state between calls and may run for a long time (two
// full reads of every partition); run it from a background task. The
// progress callback is called from the calling thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "hw/probe.h"

namespace pelrin::checks {

struct BackupPart {
    std::string Dev;     // "mtd0"; "-" for a record-level failure
    std::string Name;    // partition label
    int64_t Bytes = 0;   // length of the first read
    std::string Read1;   // SHA-256 of the first read, lower-case hex
    std::string Read2;   // SHA-256 of the second read
    std::string OnDisk;  // SHA-256 of the saved file as read back
    std::string File;    // path of the saved image
    bool OK = false;     // both reads agree and the file on disk matches
    std::string Err;     // why the part is not OK
};

struct BackupRecord {
    base::Time At;    // when the backup started (UTC)
    std::string Dir;  // the backup directory
    std::string Env;  // the U-Boot environment text as read
    std::vector<BackupPart> Parts;  // in partition-table order
    bool OK = false;                // every part is OK

    // A listing for the user: "backup dir <Dir>" and one line per part.
    std::string Evidence() const;
    // The sum of Bytes over all parts.
    int64_t TotalBytes() const;
};

// progress(index, count, device) before each partition (index 0..count-1),
// then progress(count, count, "") once all are done. May be empty.
using Progress = std::function<void(int index, int count, const std::string& dev)>;

// Backs the flash up into dir (created 0700 with its parents). Never fails
// as a whole: every problem is kept in the part it concerns (or in a single
// part with Dev "-") and makes the record not OK. Writes
// <dev>-<safeName(label)>.bin per partition, uboot-env.txt and backup.json.
BackupRecord BackupFlash(hw::Probe& probe, const std::string& dir, const Progress& progress = {});

// Writes data to path (created 0600 or truncated), flushes it to the device
// and flushes the folder entry, so the file counts as written.
base::Status writeSync(const std::string& path, std::string_view data);

// The label lower-cased with every character other than a-z, 0-9 and "-"
// replaced by "_" ("rescue fw" -> "rescue_fw", "U-Boot" -> "u-boot").
std::string safeName(std::string_view label);

// SHA-256 of data as 64 lower-case hexadecimal digits.
std::string sum(std::string_view data);

// The first 16 bytes of text (the whole text if shorter); used to show
// digests in a listing.
std::string shortText(std::string_view text);

// JSON keys "at", "dir", "ubootEnv", "parts", "ok"; "dev", "name", "bytes",
// "read1", "read2", "onDisk", "file", "ok", "error" (left out when empty).
void to_json(base::Json& j, const BackupPart& p);
void to_json(base::Json& j, const BackupRecord& r);

}  // namespace pelrin::checks
