/*
 * Copies flash partitions to files and checks each copy by comparing two reads of the flash and
 * then the file. BackupFlash reads the partition table, makes the folder, saves the U-Boot
 * environment, runs backupOne for each partition and writes the JSON record last. A partition that
 * fails carries its error in its own part and clears the OK flag of the whole record, while the
 * rest are still copied.
 */
#include "checks/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/state_file.h"
#include "base/text.h"
#include "release/manifest.h"

namespace pelrin::checks {
namespace {

// Length of the UTF-8 sequence at s[i], or 1 for a byte that starts none,
// so that every character of a label becomes exactly one "_".
size_t charLen(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length. A sequence that is cut short or broken counts as a single
    // byte, so the caller never steps past the end or skips a valid character.
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

}  // namespace

std::string sum(std::string_view data) { return release::sha256Hex(data); }

// For a SHA-256 in hex this is the first 8 bytes, enough to compare by eye. A shorter or empty
// text comes back whole.
std::string shortText(std::string_view text) { return std::string(text.substr(0, 16)); }

std::string safeName(std::string_view label) {
    const std::string lower = base::toLowerASCII(label);
    std::string out;
    out.reserve(lower.size());
    for (size_t i = 0; i < lower.size();) {
        const char c = lower[i];
        // Slashes, dots and spaces are all replaced, so a label cannot add a folder to the path:
        // "Rescue FW" becomes "rescue_fw".
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            out += c;
            ++i;
        } else {
            out += '_';
            i += charLen(lower, i);
        }
    }
    return out;
}

base::Status writeSync(const std::string& path, std::string_view data) {
    return base::writeFile(path, data, 0600, /*sync=*/true);
}

int64_t BackupRecord::TotalBytes() const {
    int64_t total = 0;
    // Bytes is filled in once both reads succeed, so a partition that failed after that still
    // counts.
    for (const BackupPart& p : Parts) total += p.Bytes;
    return total;
}

std::string BackupRecord::Evidence() const {
    std::string out = fmt::format("backup dir {}\n", Dir);
    for (const BackupPart& p : Parts) {
        out += fmt::format("{} {:<5} {:<10} {:>9} B  sha256 {}", p.OK ? "OK " : "BAD", p.Dev, p.Name, p.Bytes,
                           shortText(p.Read1));
        // A good part shows one hash; the others appear only where they differ. If a read failed,
        // both hashes are still empty and just the error is added.
        if (p.Read2 != p.Read1) out += " ≠ " + shortText(p.Read2);
        if (!p.OnDisk.empty() && p.OnDisk != p.Read1) out += " file ≠ " + shortText(p.OnDisk);
        if (!p.Err.empty()) out += " (" + p.Err + ")";
        out += '\n';
    }
    // Drops the last newline. The view points into the local out, so it must be copied before
    // returning.
    return std::string(base::trimSpace(out));
}

namespace {

BackupPart backupOne(hw::Probe& probe, const std::string& dir, const hw::MTDPartition& mtd) {
    BackupPart part{.Dev = mtd.Dev, .Name = mtd.Name};
    auto first = probe.ReadMTD(mtd.Dev);
    if (!first) {
        part.Err = "read 1: " + first.error().message();
        return part;
    }
    {
        // The second read lives only until it is compared, so at most two
        // copies of a partition are held at a time.
        auto second = probe.ReadMTD(mtd.Dev);
        if (!second) {
            part.Err = "read 2: " + second.error().message();
            return part;
        }
        // Filled in before the comparison so that the record shows both hashes when the reads
        // differ.
        part.Bytes = static_cast<int64_t>(first->size());
        part.Read1 = sum(*first);
        part.Read2 = sum(*second);
        if (*first != *second) {
            part.Err = "two reads differ: flash is unstable, do not continue";
            return part;
        }
    }
    // Two labels can reduce to the same name, as "rescue fw" and "rescue_fw" do; the device name
    // in front tells their files apart.
    part.File = base::joinPath(dir, fmt::format("{}-{}.bin", mtd.Dev, safeName(mtd.Name)));
    if (auto st = writeSync(part.File, *first); !st) {
        part.Err = "write: " + st.error().message();
        return part;
    }
    // Frees the flash copy before the file is loaded, since clear alone would keep the memory.
    // From here on Read1 stands in for the content.
    first->clear();
    first->shrink_to_fit();
    auto back = base::readFile(part.File);
    if (!back) {
        part.Err = "read-back: " + back.error().message();
        return part;
    }
    part.OnDisk = sum(*back);
    part.OK = part.OnDisk == part.Read1;
    if (!part.OK) part.Err = "file on disk does not match flash";
    return part;
}

}  // namespace

BackupRecord BackupFlash(hw::Probe& probe, const std::string& dir, const Progress& progress) {
    BackupRecord rec{.At = base::Time::now(), .Dir = dir, .OK = true};

    auto [table, reading] = probe.MTDPartitions();
    // An empty table must count as a failure: the loop below would run zero times and leave OK
    // true with nothing saved.
    if (reading.failed() || table.empty()) {
        rec.OK = false;
        // The "-" row stands for no partition; it carries the reason into Evidence and the JSON.
        rec.Parts.push_back(BackupPart{.Dev = "-", .Err = "no flash partitions: " + reading.Err});
        return rec;
    }
    // This has to come before the first writeSync, which does not create missing folders.
    if (auto st = base::makeDirs(dir, 0700); !st) {
        rec.OK = false;
        rec.Parts.push_back(BackupPart{.Dev = "-", .Err = st.error().message()});
        return rec;
    }

    rec.Env = probe.UBootEnv().Evidence;
    (void)writeSync(base::joinPath(dir, "uboot-env.txt"), rec.Env + "\n");

    const int count = static_cast<int>(table.size());
    for (int i = 0; i < count; ++i) {
        // Reports the partitions finished so far, before the next one starts. With three
        // partitions the calls carry 0, 1 and 2 of 3, and the one after the loop 3 of 3 with an
        // empty name.
        if (progress) progress(i, count, table[i].Dev);
        BackupPart part = backupOne(probe, dir, table[i]);
        if (!part.OK) rec.OK = false;
        rec.Parts.push_back(std::move(part));
    }
    if (progress) progress(count, count, "");

    // Converted only now that every part and the final OK are in place. The early returns above
    // leave no backup.json.
    base::Json j = rec;
    (void)base::writeStateFile(base::joinPath(dir, "backup.json"), base::dumpJSON(j, 2));
    return rec;
}

void to_json(base::Json& j, const BackupPart& p) {
    j = base::Json::object();
    j["dev"] = p.Dev;
    j["name"] = p.Name;
    j["bytes"] = p.Bytes;
    j["read1"] = p.Read1;
    j["read2"] = p.Read2;
    j["onDisk"] = p.OnDisk;
    j["file"] = p.File;
    j["ok"] = p.OK;
    // The key is left out when there is no error, so readers must treat it as optional.
    if (!p.Err.empty()) j["error"] = p.Err;
}

void to_json(base::Json& j, const BackupRecord& r) {
    j = base::Json::object();
    j["at"] = base::formatRFC3339(r.At);
    j["dir"] = r.Dir;
    j["ubootEnv"] = r.Env;
    j["parts"] = base::Json::array();
    for (const BackupPart& p : r.Parts) j["parts"].push_back(p);
    j["ok"] = r.OK;
}

}  // namespace pelrin::checks
