/*
 * Runs the pre-flight checks in one pass: values read through the probe, the release directory and
 * an optional earlier backup become results with a status, a summary and evidence. The model
 * reading picks the board profile, and the revision, memory, U-Boot and signature checks then
 * depend on that profile, so it has to come first. The space needed builds up along the way, from
 * a default, the manifest and the backup size, and is compared with the volume only once all three
 * are known. Results stay in local variables until the end, when they are moved into the report in
 * display order and the open blockers and warnings are counted.
 */
#include "checks/checks.h"

#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "release/signature.h"

namespace pelrin::checks {
namespace {

constexpr int64_t kDefaultMinRAM = 943718400;     // 900 MiB, when no profile matched
constexpr int64_t kDefaultMinFree = 2147483648;   // 2 GiB, when the manifest names none
// The manifest's MinFreeMB is multiplied by this, so its "MB" counts as 1048576 bytes, not
// 1000000.
constexpr int64_t kMiB = 1048576;

// Compares whole strings, ignoring ASCII case. An empty list matches nothing, so a profile without
// compatible revisions or a release without boards cannot pass.
bool containsFold(const std::vector<std::string>& list, std::string_view text) {
    for (const auto& s : list)
        if (base::equalFoldASCII(s, text)) return true;
    return false;
}

// An empty prefix is skipped because it would match every text and so accept any U-Boot version.
// An empty list returns false.
bool hasPrefixAny(std::string_view text, const std::vector<std::string>& prefixes) {
    for (const auto& p : prefixes)
        if (!p.empty() && base::startsWith(text, p)) return true;
    return false;
}

// The need comes from a manifest, which is outside input: a huge value must
// not wrap around into a small one.
int64_t addSaturating(int64_t a, int64_t b) {
    // The test subtracts instead of adding, so it cannot overflow itself. With a = max - 5 and b =
    // 10, a is greater than max - 10 and the result is max.
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
    return a + b;
}

// Status, Summary and Evidence start empty. Every branch of a check must set Status, because add
// counts a blocker with an empty status as open.
Result make(std::string id, std::string title, const char* kind, std::string source) {
    return Result{.ID = std::move(id), .Title = std::move(title), .Kind = kind, .Source = std::move(source)};
}

// The two counts use different tests: a blocker is open on anything but a pass, so a pending
// backup counts, while a warning is open only on "warn".
void add(Report& rep, Result r) {
    if (r.Kind == kBlocker && r.Status != kPass) ++rep.BlockersOpen;
    if (r.Kind == kWarning && r.Status == kWarn) ++rep.WarningsOpen;
    // The move comes last because the counts above still read r.
    rep.Results.push_back(std::move(r));
}

}  // namespace

// A failed reading keeps whatever evidence it gathered, with the error on a line below it, so
// partial output is not lost.
std::string ev(const hw::Reading& r) {
    if (r.Err.empty()) return r.Evidence;
    if (r.Evidence.empty()) return "error: " + r.Err;
    return r.Evidence + "\nerror: " + r.Err;
}

// Values below 1000, negative ones included, are printed as plain bytes without a decimal.
std::string HumanBytes(int64_t n) {
    if (n < 1000) return fmt::format("{} B", n);
    int64_t div = 1000;
    int idx = 0;
    // Integer division picks the unit. For 2147483648, q goes 2147483, 2147, 2, which leaves div
    // at 1000000000 and idx at 2, giving "2.1 GB".
    for (int64_t q = n / 1000; q >= 1000; q /= 1000) {
        div *= 1000;
        ++idx;
    }
    // Six units are enough: the largest int64_t is about 9.2e18, which stops at idx 5, "E".
    static constexpr char units[] = "kMGTPE";
    return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div), units[idx]);
}

Report Run(const Env& env) {
    // Env starts with a null Probe, so the caller must set it before calling Run.
    hw::Probe& probe = *env.Probe;
    Report rep;
    rep.At = base::Time::now();

    // 1. model
    const hw::Reading model = probe.Model();
    Result rModel = make("model", "Model", kBlocker, model.Source);
    rModel.Evidence = ev(model);
    // Null both when the model could not be read and when no profile matches. The later checks
    // test this pointer, not the model reading.
    const boards::Board* board = model.failed() ? nullptr : boards::MatchModel(env.Boards, model.Value);
    if (model.failed()) {
        rModel.Status = kFail;
        rModel.Summary = "Could not read the model";
        rModel.Fix = "Run pre-flight from the stock firmware over SSH, or from the Pelrin recovery USB.";
    } else if (board) {
        rModel.Status = kPass;
        rModel.Summary = model.Value;
        rep.Board = *board;
        // Board validation is reported beside the results, not as a blocker: a matched board that
        // is not yet validated still passes this check.
        rep.HardwareReady = board->HardwareValidated;
    } else {
        rModel.Status = kFail;
        rModel.Summary = base::quote(model.Value) + " is not a supported model";
        rModel.Fix = "Pelrin OS only installs on boards in its allowlist.";
    }

    // 2. board revision
    const hw::Reading rev = probe.BoardRevision();
    Result rBoard = make("board", "Board revision", kBlocker, rev.Source);
    rBoard.Evidence = ev(rev);
    if (rev.failed()) {
        rBoard.Status = kFail;
        rBoard.Summary = "Could not read the board revision";
    } else if (!board) {
        // Without a profile there is nothing to compare with, so an unsupported model also fails
        // here and in the U-Boot check, opening three blockers.
        rBoard.Status = kFail;
        rBoard.Summary = "No matching board profile";
    } else if (containsFold(board->Compatible, rev.Value)) {
        rBoard.Status = kPass;
        rBoard.Summary = rev.Value;
    } else {
        rBoard.Status = kFail;
        rBoard.Summary = fmt::format("Board {} is not in the {} profile", base::quote(rev.Value), board->DisplayName);
        rBoard.Fix = "This hardware revision has not been tested. Do not install.";
    }

    // 3. memory; a failed reading counts as no memory at all
    auto [memBytes, mem] = probe.MemoryBytes();
    if (mem.failed()) memBytes = 0;
    const int64_t ramNeed = board ? board->MinRAMBytes : kDefaultMinRAM;
    Result rRam = make("ram", "Memory", kBlocker, mem.Source);
    rRam.Evidence = ev(mem);
    // The limit is inclusive. One byte below the default, 943718399, fails although both figures
    // then print as 943.7 MB.
    if (memBytes >= ramNeed) {
        rRam.Status = kPass;
        rRam.Summary = HumanBytes(memBytes);
    } else {
        rRam.Status = kFail;
        // After a failed reading this shows "0 B" as the amount found; the evidence holds the
        // actual error.
        rRam.Summary = fmt::format("{}, need {}", HumanBytes(memBytes), HumanBytes(ramNeed));
    }

    // 4. U-Boot version
    const hw::Reading uboot = probe.UBootVersion();
    Result rUBoot = make("uboot", "U-Boot version", kBlocker, uboot.Source);
    rUBoot.Evidence = ev(uboot);
    if (uboot.failed()) {
        rUBoot.Status = kFail;
        rUBoot.Summary = "Could not read the U-Boot version";
    } else if (!board) {
        rUBoot.Status = kFail;
        rUBoot.Summary = "No matching board profile";
    } else if (hasPrefixAny(uboot.Value, board->TestedUBoot)) {
        // A tested build is listed as a prefix, so a longer version string that begins with it is
        // accepted too.
        rUBoot.Status = kPass;
        rUBoot.Summary = uboot.Value;
    } else {
        rUBoot.Status = kFail;
        rUBoot.Summary = "Untested U-Boot: " + uboot.Value;
        // An empty list means that no U-Boot version can pass for this board, so the advice
        // differs from naming the builds that would.
        rUBoot.Fix = board->TestedUBoot.empty()
                         ? "No U-Boot build is validated for this board yet. Install stays locked until one is "
                           "tested on real hardware."
                         : "Tested builds: " + base::join(board->TestedUBoot, ", ");
    }

    // 5. U-Boot environment
    const hw::Reading env5 = probe.UBootEnv();
    Result rEnv = make("uboot-env", "U-Boot environment", kBlocker, env5.Source);
    rEnv.Evidence = ev(env5);
    // The search goes through the raw output in Evidence; Value is used only as the variable count
    // in the summary. Output without bootcmd fails even when the reading itself succeeded.
    if (!env5.failed() && env5.Evidence.find("bootcmd=") != std::string::npos) {
        rEnv.Status = kPass;
        rEnv.Summary = "bootcmd present, " + env5.Value + " variables";
    } else {
        rEnv.Status = kFail;
        rEnv.Summary = "Boot environment not readable";
        rEnv.Fix = "fw_printenv must work and show bootcmd, so the stock boot path can be restored.";
    }

    // 6. boot flash backup
    Result rFlash = make("flash-backup", "Boot flash backup", kBlocker, "mtd read ×2 + file read-back");
    // A null pointer means no backup was made and gives "pending"; a backup that ran and failed
    // gives "fail" below. Both keep the blocker open and offer the same "backup" action.
    if (!env.Backup) {
        rFlash.Status = kPending;
        rFlash.Summary = "Not backed up yet";
        rFlash.Action = "backup";
        rFlash.Evidence = "No backup in this session.";
    } else if (env.Backup->OK) {
        rFlash.Status = kPass;
        rFlash.Summary = fmt::format("{} partitions, {}, read back twice", env.Backup->Parts.size(),
                                     HumanBytes(env.Backup->TotalBytes()));
        rFlash.Evidence = env.Backup->Evidence();
    } else {
        rFlash.Status = kFail;
        rFlash.Summary = "Backup failed";
        rFlash.Action = "backup";
        rFlash.Evidence = env.Backup->Evidence();
    }

    // 7. SMART
    const std::vector<hw::DiskHealth> disks = probe.Disks();
    Result rSmart = make("smart", "Disk health (SMART)", kBlocker, "smartctl -H -A");
    {
        std::vector<std::string> evidence, problems;
        // Only chooses the advice below. Any entry in problems fails the check, whatever this flag
        // says.
        bool failing = false;  // a disk that reads as failing, not merely unread
        for (const auto& d : disks) {
            evidence.push_back(d.Evidence);
            // The order of these branches matters: Passed and the sector counts are looked at only
            // when the disk was read without an error and SMART was available.
            if (!d.Err.empty()) {
                problems.push_back(d.Dev + ": " + d.Err);
                failing = failing || !d.SmartUnavailable;
            } else if (d.SmartUnavailable) {
                // Health unknown is still a problem, but it is not a failure.
                problems.push_back(d.Dev + ": SMART unavailable (smartctl not installed)");
            } else if (!d.Passed) {
                problems.push_back(d.Dev + ": overall health FAILED");
                failing = true;
            } else if (d.Reallocated > 0 || d.Pending > 0) {
                // A single bad sector is enough, even when the overall health passed: 1
                // reallocated and 0 pending fails the check.
                problems.push_back(
                    fmt::format("{}: {} reallocated, {} pending sectors", d.Dev, d.Reallocated, d.Pending));
                failing = true;
            }
        }
        rSmart.Evidence = base::join(evidence, "\n\n");
        // Tested first, since an empty list has no problems either and would otherwise pass as "0
        // disks healthy".
        if (disks.empty()) {
            rSmart.Status = kFail;
            rSmart.Summary = "No disks found";
        } else if (!problems.empty()) {
            rSmart.Status = kFail;
            rSmart.Summary = base::join(problems, "; ");
            rSmart.Fix = failing ? "Replace or resilver the failing disk on the stock firmware before installing."
                                 : "Unplug a USB drive whose health cannot be read, or check the disk on the stock "
                                   "firmware, before installing.";
        } else {
            rSmart.Status = kPass;
            rSmart.Summary = fmt::format("{} disks healthy, 0 reallocated, 0 pending", disks.size());
        }
    }

    // 8. RAID
    const auto [arrays, raid] = probe.RAID();
    Result rRaid = make("raid", "RAID state", kBlocker, raid.Source);
    rRaid.Evidence = ev(raid);
    {
        std::vector<std::string> unclean;
        for (const auto& a : arrays) {
            if (a.Clean) continue;
            std::string d = a.Name + " " + a.State;
            if (!a.Activity.empty()) d += " " + a.Activity;
            unclean.push_back(std::move(d));
        }
        // The reading is tested before the list, so an empty list left by a failed read is not
        // taken for clean arrays.
        if (raid.failed()) {
            rRaid.Status = kFail;
            rRaid.Summary = "Could not read RAID state";
        } else if (!unclean.empty()) {
            rRaid.Status = kFail;
            rRaid.Summary = "Not clean: " + base::join(unclean, ", ");
            rRaid.Fix = "Wait for the rebuild to finish and both members to show [UU].";
        } else {
            rRaid.Status = kPass;
            rRaid.Summary = fmt::format("{} arrays clean", arrays.size());
        }
    }

    // 10, 11. release signature and checksums; evaluated before the free
    // space because the need depends on the manifest.
    Result rSig = make("signature", "Image signature", kBlocker, "manifest.json.sig (ed25519)");
    Result rSha = make("sha256", "Image checksums", kBlocker, "SHA-256 of each file");
    int64_t freeNeed = kDefaultMinFree;
    // Without a manifest neither release check can run, so both fail with the same message. The
    // space needed then stays at the default, and the report carries no version or files.
    auto loaded = release::LoadManifest(env.ReleaseDir);
    if (!loaded) {
        rSig.Status = rSha.Status = kFail;
        rSig.Summary = rSha.Summary = "No release found";
        rSig.Evidence = rSha.Evidence = loaded.error().message();
        rSig.Fix = "Copy a Pelrin OS release (manifest.json, manifest.json.sig and its files) to " + env.ReleaseDir;
    } else {
        const release::Manifest& m = loaded->Manifest;
        // Version and files are copied before the signature is checked, so they may describe a
        // release that fails below. Read them together with the signature result.
        rep.ReleaseVer = m.Version;
        rep.ReleaseFiles = m.Files;
        // Zero or a negative value keeps the 2 GiB default; 4096 gives 4294967296 bytes. Dividing
        // the maximum first keeps the product from overflowing: anything above 8796093022207
        // becomes the largest int64_t.
        if (m.MinFreeMB > 0)
            freeNeed = m.MinFreeMB > std::numeric_limits<int64_t>::max() / kMiB ? std::numeric_limits<int64_t>::max()
                                                                                : m.MinFreeMB * kMiB;

        // The signature is checked over the raw manifest text, not the parsed fields. The result
        // is not const because the board test below can withdraw Valid.
        release::SignatureCheck sig =
            release::VerifySignature(env.ReleaseDir, loaded->Raw, release::TrustedKeys(env.Sim));
        rSig.Evidence = sig.Detail;
        std::string summary;
        // A good signature for a different board must not pass. When no board matched, this test
        // is skipped and the signature is judged alone; the model check keeps the install blocked
        // in that case.
        if (sig.Valid && board && !containsFold(m.Boards, board->ID)) {
            sig.Valid = false;
            rSig.Evidence += "\nrelease boards: " + base::join(m.Boards, ", ");
            summary = "Signed, but not built for " + board->ID;
        }
        if (sig.Valid) {
            rSig.Status = kPass;
            rSig.Summary = fmt::format("{} {}, key {}", m.Product, m.Version, sig.KeyID);
        } else {
            rSig.Status = kFail;
            // The summary is filled only by the board mismatch above; any other failure gets the
            // general text and is explained by the evidence.
            rSig.Summary = summary.empty() ? "Signature not valid" : summary;
        }

        auto hashes = release::VerifyHashes(env.ReleaseDir, m);
        std::vector<std::string> lines;
        // Starts false when the hashing itself failed, so an error can never end as a pass.
        bool allOK = static_cast<bool>(hashes);
        if (hashes) {
            for (const auto& h : *hashes) {
                // The loop does not stop at the first mismatch, so the evidence lists the expected
                // and actual digest of every file returned.
                lines.push_back(fmt::format("{}{}\n    expected {}\n    actual   {}", h.OK ? "OK  " : "BAD ", h.Name,
                                            h.Expected, h.Actual));
                if (!h.OK) allOK = false;
            }
        } else {
            lines.push_back(hashes.error().message());
        }
        rSha.Evidence = base::join(lines, "\n");
        if (allOK) {
            rSha.Status = kPass;
            // hashes can be dereferenced here because allOK is true only when it holds a value.
            rSha.Summary = fmt::format("{} files match", hashes->size());
        } else {
            rSha.Status = kFail;
            rSha.Summary = "Checksum mismatch";
            rSha.Fix = "Download the release again. Never install a release with a mismatched file.";
        }
    }

    // 9. free space
    if (env.Backup && env.Backup->OK) freeNeed = addSaturating(freeNeed, env.Backup->TotalBytes());
    // A good backup adds its size to the need: the default 2147483648 plus an 8388608-byte backup
    // gives 2155872256. The report carries this final figure, the same one compared below.
    rep.MinFreeBytes = freeNeed;
    const auto [vol, volReading] = probe.Volume(env.DataPath);
    Result rFree = make("free-space", "Free space", kBlocker, volReading.Source);
    rFree.Evidence = ev(volReading);
    if (volReading.failed()) {
        rFree.Status = kFail;
        rFree.Summary = "Could not read " + env.DataPath;
    } else if (vol.FreeBytes < freeNeed) {
        // Free space exactly equal to the need passes.
        rFree.Status = kFail;
        rFree.Summary = fmt::format("{} free, need {}", HumanBytes(vol.FreeBytes), HumanBytes(freeNeed));
        rFree.Fix = "Free some space on the data volume.";
    } else {
        rFree.Status = kPass;
        rFree.Summary = fmt::format("{} free of {} (need {})", HumanBytes(vol.FreeBytes), HumanBytes(vol.TotalBytes),
                                    HumanBytes(freeNeed));
    }

    // 12. UPS
    const hw::Reading ups = probe.UPS();
    Result rUps = make("ups", "Power protection", kWarning, ups.Source);
    rUps.Evidence = ev(ups);
    // A failed reading is treated as having no UPS. It raises a warning and leaves the blocker
    // count alone.
    if (ups.failed()) {
        rUps.Status = kWarn;
        rUps.Summary = "No UPS detected";
        rUps.Fix = "A power cut while the boot environment is written can stop the box from booting. A UPS removes "
                   "that risk.";
    } else {
        rUps.Status = kPass;
        rUps.Summary = "UPS " + ups.Value;
    }

    // 13. temperature
    Result rTemp = make("temperature", "Temperature", kWarning, "/sys/class/hwmon");
    {
        std::vector<std::string> lines, hot;
        for (const auto& [name, celsius] : probe.Temperatures()) {
            lines.push_back(fmt::format("{} {:.1f}°C", name, celsius));
            // Sensors are told apart by name, case-sensitively: processor sensors may reach 75
            // degrees, the others 50.
            const bool cpu = name.find("cpu") != std::string::npos || name.find("armada") != std::string::npos;
            // The limits are inclusive and use the unrounded value: 50.0 on a disk is hot, while
            // 49.96 is not, although the evidence prints it as 50.0.
            if (celsius >= (cpu ? 75.0 : 50.0)) hot.push_back(fmt::format("{} {:.0f}°C", name, celsius));
        }
        rTemp.Evidence = base::join(lines, "\n");
        if (!hot.empty()) {
            rTemp.Status = kWarn;
            rTemp.Summary = "Running hot: " + base::join(hot, ", ");
        } else {
            rTemp.Status = kPass;
            rTemp.Summary = "Within limits";
        }
    }

    // This list fixes the order in the report, with free space before the release checks although
    // it was computed after them. The local results are moved from here and must not be read
    // afterwards.
    for (Result* r : {&rModel, &rBoard, &rRam, &rUBoot, &rEnv, &rFlash, &rSmart, &rRaid, &rFree, &rSig, &rSha, &rUps,
                      &rTemp})
        add(rep, std::move(*r));
    return rep;
}

void to_json(base::Json& j, const Result& r) {
    // Replaces whatever j held, so an omitted "fix" or "action" cannot survive from an earlier
    // value.
    j = base::Json::object();
    j["id"] = r.ID;
    j["title"] = r.Title;
    j["kind"] = r.Kind;
    j["status"] = r.Status;
    j["summary"] = r.Summary;
    j["source"] = r.Source;
    j["evidence"] = r.Evidence;
    if (!r.Fix.empty()) j["fix"] = r.Fix;
    if (!r.Action.empty()) j["action"] = r.Action;
}

void to_json(base::Json& j, const Report& r) {
    j = base::Json::object();
    j["at"] = base::formatRFC3339(r.At);
    if (r.Board) j["board"] = *r.Board;
    // Set to an array before the loop so that a report without results gives [] instead of null.
    j["results"] = base::Json::array();
    for (const Result& x : r.Results) j["results"].push_back(x);
    j["blockersOpen"] = r.BlockersOpen;
    j["warningsOpen"] = r.WarningsOpen;
    if (!r.ReleaseVer.empty()) j["releaseVersion"] = r.ReleaseVer;
    if (!r.ReleaseFiles.empty()) {
        j["releaseFiles"] = base::Json::array();
        for (const auto& f : r.ReleaseFiles) j["releaseFiles"].push_back(f);
    }
    j["minFreeBytes"] = r.MinFreeBytes;
    j["hardwareReady"] = r.HardwareReady;
}

}  // namespace pelrin::checks
