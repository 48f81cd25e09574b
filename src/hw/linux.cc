/*
 * Reads the state of a Linux machine from kernel files and from the tools fw_printenv, smartctl
 * and upsc, and pairs most results with their source, the raw text as evidence, and an error.
 * Paths are kept as the machine itself would name them, and at() puts root_ in front only when one
 * is opened; Volume and systemHostname ask the running system directly. Parsing is kept apart from
 * fetching in ParseMdstat and smartDisk, which work on text alone. CPULoad and NetRates return the
 * change since their previous call, so they share samples guarded by mu_.
 */
#include "hw/linux.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/runner.h"
#include "base/state_file.h"
#include "base/text.h"

namespace pelrin::hw {
namespace {

using namespace std::chrono_literals;

constexpr auto kShortTool = 5s;   // fw_printenv, upsc
constexpr auto kSmartctl = 20s;
// Counted in bytes of the original text; clip() adds its truncation mark on top, so a clipped text
// ends up slightly longer than this.
constexpr size_t kEvidenceCap = 4000;

// The patterns are compiled once and shared by every call. All of them run
// in Latin-1 so that a stray byte that is not valid UTF-8 (flash images
// above all) neither stops nor derails the match.
const RE2& compileLatin1(const std::string& pattern) {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    // Never deleted on purpose of lifetime: the references handed out stay valid until the process
    // ends, even while static objects are being destroyed.
    return *new RE2(pattern, opts);
}
// Finds the version string inside a binary image. The tail runs for at most 80 bytes and stops at
// a NUL or newline, so "U-Boot 2020.01-rc1" followed by a NUL yields just that text and not the
// bytes behind it.
const RE2& ubootVersionRE() {
    static const RE2& re = compileLatin1(R"(U-Boot \d{4}\.\d{2}[^\x00\n]{0,80})");
    return re;
}
// Anchored at both ends because ReadMTD appends the name to "/dev/": "mtd3" passes, while
// "mtd3/../sda" and "mtd3ro" do not.
const RE2& mtdNameRE() {
    static const RE2& re = compileLatin1(R"(^mtd\d+$)");
    return re;
}
// An array line starts with "md" and its number, or "md_" and the name
// mdadm gave it (names=yes in mdadm.conf): "md_data : active raid1 ...".
std::string mdLine(std::string_view rest) { return R"(^(md\d+|md_[\w.\-]+))" + std::string(rest); }
// Captures name, state, read-only mark, level and members, in the order ParseMdstat passes its
// variables. "md0 : active raid1 sdb1[1] sda1[0]" gives "md0", "active", an empty mark, "raid1"
// and "sdb1[1] sda1[0]".
const RE2& mdHeaderRE() {
    static const RE2& re = compileLatin1(mdLine(R"(\s*:\s*(\w+)\s+(\((?:auto-)?read-only\)\s+)?(\w+)\s+(.*)$)"));
    return re;
}
// The kernel prints no level for an array it could not start
// ("md127 : inactive sdb2[1](S)"), which the header pattern above cannot
// match; without this such an array would vanish from the list.
const RE2& mdInactiveRE() {
    // The member part is optional, so a bare "md0 : inactive" still matches and leaves the members
    // empty.
    static const RE2& re = compileLatin1(mdLine(R"(\s*:\s*inactive(?:\s+(.*))?$)"));
    return re;
}
// One letter per member slot, U for up and _ for missing. The neighbouring "[2/1]" counter cannot
// match, since only those two characters are allowed between the brackets.
const RE2& mdStatusRE() {
    static const RE2& re = compileLatin1(R"(\[([U_]+)\])");
    return re;
}
// The equals sign is required, so the words count only as a progress entry: both "recovery =
// 12.6%" and "resync=DELAYED" match.
const RE2& mdActivityRE() {
    static const RE2& re = compileLatin1(R"((resync|recovery|reshape|check)\s*=)");
    return re;
}
// Built before main so that the first request never pays for it.
[[maybe_unused]] const bool compiledAtStart = (ubootVersionRE(), mtdNameRE(), mdHeaderRE(), mdInactiveRE(),
                                               mdStatusRE(), mdActivityRE(), true);

// Numbers in kernel files; a field that is not wholly a number counts as 0.
int64_t parseInt(std::string_view s, int base = 10) {
    // With base 16 the digits must come without a prefix: "00200000" gives 2097152, but "0x10"
    // stops at the x and so gives 0.
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // Checking the end pointer as well as the error code rejects partly numeric fields: "12kB"
    // gives 0, not 12. A value too large for int64 also lands here.
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return v;
}
// A count of units (kB in meminfo, 512-byte sectors in sysfs) in bytes. A
// negative count, or one whose byte total int64 cannot hold, is as
// unreadable as text and counts as 0.
int64_t parseScaled(std::string_view s, int64_t unit) {
    const int64_t v = parseInt(s);
    // The limit is divided by the unit instead of multiplying first, because a signed overflow
    // would already be undefined behaviour by the time it could be tested. The unit must be
    // positive.
    if (v < 0 || v > std::numeric_limits<int64_t>::max() / unit) return 0;
    return v * unit;
}
// For kernel counters that may use all 64 bits. A leading minus sign is not accepted for an
// unsigned type, so "-1" gives 0 instead of wrapping.
uint64_t parseUint(std::string_view s) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return v;
}
// Independent of the locale's decimal sign. It accepts "inf" and "nan" as numbers, so a caller
// that converts the result to an integer must check its range first, as Uptime does.
double parseFloat(std::string_view s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return v;
}

// The pieces are views into the text, which must outlive them. There is always at least one: empty
// text gives one empty line, and "a\n" gives "a" and an empty line, so callers have to tolerate
// blank entries.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> out;
    while (true) {
        auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

std::string baseName(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The last element of a symbolic link's target ("../../net/bond0" gives
// "bond0"); empty when path is no link.
std::string linkName(const std::string& path) {
    // readlink() writes no terminating NUL, so the length it returns is the only end mark.
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // A result that fills the buffer may have been cut short, and a cut target would give a wrong
    // name; it is treated like no link.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
    std::string name = baseName(std::string_view(buf, static_cast<size_t>(n)));
    // Callers build paths and map keys from this name, so an element that only points to a folder
    // or its parent counts as no name.
    return name == "." || name == ".." ? std::string() : name;
}

// The keys of smartctl's JSON report the agent uses; missing keys, or keys
// of another type, leave zero values.
struct SmartReport {
    std::string model;
    std::string serial;
    int64_t capacity = 0;
    // Starts as false, so a report without a verdict is never taken for a passed test.
    bool passed = false;
    int64_t temperature = 0;
    int64_t powerOnHours = 0;
    std::vector<std::pair<int64_t, int64_t>> attributes;  // id, raw value
    std::string message;  // smartctl's first message of severity "error"
};

// Looks a key up without throwing: null when j is no object or lacks the key. The pointer refers
// into j and is valid only as long as j is. The other JSON helpers rest on this, so a report of
// unexpected shape gives defaults.
const nlohmann::json* member(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}
// The type is tested first because get<std::string>() throws on a value of another type.
std::string stringAt(const nlohmann::json& j, const char* key) {
    const auto* m = member(j, key);
    return m && m->is_string() ? m->get<std::string>() : std::string();
}
// Only integers count: a float (1e300) has no int64 value to give.
int64_t intAt(const nlohmann::json& j, const char* key) {
    const auto* m = member(j, key);
    if (!m) return 0;
    // nlohmann counts unsigned values as integers too, and its parser stores non-negative numbers
    // as unsigned. This branch therefore takes the negative ones, and the next takes the rest once
    // they are known to fit.
    if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<int64_t>();
    if (m->is_number_unsigned() && m->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return m->get<int64_t>();
    // Reached by floats, strings and unsigned values above the int64 maximum.
    return 0;
}
// Reads a number one level down, such as {"temperature": {"current": 36}}. When the outer value is
// no object, the inner lookup finds nothing and gives 0.
int64_t intAt(const nlohmann::json& j, const char* key, const char* inner) {
    const auto* m = member(j, key);
    return m ? intAt(*m, inner) : 0;
}

// Throws nlohmann's parse_error when the text is not JSON.
SmartReport parseSmart(const std::string& text) {
    const nlohmann::json j = nlohmann::json::parse(text);
    SmartReport r;
    r.model = stringAt(j, "model_name");
    r.serial = stringAt(j, "serial_number");
    r.capacity = intAt(j, "user_capacity", "bytes");
    if (const auto* s = member(j, "smart_status")) {
        if (const auto* p = member(*s, "passed"); p && p->is_boolean()) r.passed = p->get<bool>();
    }
    r.temperature = intAt(j, "temperature", "current");
    r.powerOnHours = intAt(j, "power_on_time", "hours");
    if (const auto* a = member(j, "ata_smart_attributes")) {
        if (const auto* t = member(*a, "table"); t && t->is_array()) {
            // A malformed entry becomes the pair (0, 0), which smartDisk ignores because it picks
            // attributes by id.
            for (const auto& e : *t) r.attributes.emplace_back(intAt(e, "id"), intAt(e, "raw", "value"));
        }
    }
    if (const auto* tool = member(j, "smartctl")) {
        if (const auto* ms = member(*tool, "messages"); ms && ms->is_array()) {
            for (const auto& m : *ms) {
                // Warnings and notes are passed over, and an error with an empty text does not end
                // the search, so the message kept is the first one that says something.
                if (stringAt(m, "severity") != "error") continue;
                r.message = stringAt(m, "string");
                if (!r.message.empty()) break;
            }
        }
    }
    return r;
}

// smartctl's exit status is a mask. Bits 0 to 2 say the health could not
// be read at all (the command line, opening the device, a SMART command);
// bit 3 that the disk reports itself failing; the rest are notes about
// attributes and logs, which the report itself shows.
constexpr int kSmartUnreadBits = 0x07;
constexpr int kSmartFailingBit = 0x08;

// The fallback wording when the report carries no error message. It expects one of the unread bits
// to be set and tests the lowest first: status 3 reports the command line, and status 4 falls
// through to the last text.
std::string smartUnreadReason(int status) {
    if (status & 0x01) return "its command line was refused";
    if (status & 0x02) return "the device could not be opened";
    return "a SMART command to the disk failed";
}

// What a tool said, for evidence: its output, then its errors.
std::string toolText(const base::TrimmedRun& r) {
    // The newline goes in only when both parts have text, so evidence never starts or ends with an
    // empty line added here.
    if (r.err.empty()) return r.out;
    if (r.out.empty()) return r.err;
    return r.out + "\n" + r.err;
}

}  // namespace

// Device-tree strings end in a NUL, which would otherwise shield whitespace before it from the
// trim. NULs inside the text are kept, since BoardRevision splits its list on them. A failed read
// is passed on as the error result.
base::Result<std::string> readTrim(const std::string& path) {
    auto data = base::readFile(path);
    if (!data) return data;
    std::string_view s = *data;
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    return std::string(base::trimSpace(s));
}

std::string clip(std::string_view text) {
    if (text.size() <= kEvidenceCap) return std::string(text);
    std::string out(text.substr(0, kEvidenceCap));
    out += "\n\u2026 (truncated)";
    return out;
}

// Works line by line: a header opens an array, and the lines below it refine the last one opened.
// A raid1 header followed by "[2/1] [U_]" and "recovery = 12.6%" ends as State "[U_]", Activity
// "recovery" and Clean false.
std::vector<RAIDArray> ParseMdstat(std::string_view text) {
    std::vector<RAIDArray> arrays;
    for (std::string_view line : splitLines(text)) {
        re2::StringPiece in(line.data(), line.size());
        std::string name, state, readOnly, level, members;
        if (RE2::PartialMatch(in, mdHeaderRE(), &name, &state, &readOnly, &level, &members)) {
            RAIDArray a;
            a.Name = name;
            a.Level = level;
            a.Members = members;
            // Only the starting value: the lines below the header can take Clean away but never
            // give it back.
            a.Clean = state == "active";
            a.ReadOnly = !readOnly.empty();
            // Any other state word takes the place of an activity; for an active array it stays
            // empty until a progress line names one.
            if (state != "active") a.Activity = state;
            arrays.push_back(std::move(a));
            continue;
        }
        // Tried only after the header pattern has failed. Level is left empty here, since the line
        // names none.
        if (RE2::PartialMatch(in, mdInactiveRE(), &name, &members)) {
            RAIDArray a;
            a.Name = name;
            a.Members = members;
            a.Activity = "inactive";
            arrays.push_back(std::move(a));
            continue;
        }
        // Drops lines before the first header, such as "Personalities : [raid1]", which have no
        // array to belong to; back() on the empty vector below would be undefined.
        if (arrays.empty()) continue;
        RAIDArray& cur = arrays.back();
        std::string map, activity;
        if (RE2::PartialMatch(in, mdStatusRE(), &map)) {
            cur.State = "[" + map + "]";
            // A single missing member is enough: "[UU_U]" marks the whole array as not clean.
            if (map.find('_') != std::string::npos) cur.Clean = false;
        }
        if (RE2::PartialMatch(in, mdActivityRE(), &activity)) {
            cur.Activity = activity;
            // Every activity in the pattern counts, so an array also reads as not clean during a
            // plain check with all members up.
            cur.Clean = false;
        }
    }
    return arrays;
}

// An empty root means the running system. It is turned into "/" here because at() compares with
// exactly that value to leave paths untouched.
Linux::Linux(std::string root, base::Clock clock) : root_(std::move(root)), clock_(std::move(clock)) {
    if (root_.empty()) root_ = "/";
}

std::string Linux::at(std::string_view boxPath) const {
    if (root_ == "/") return std::string(boxPath);
    return base::joinPath(root_, boxPath);
}

// Returns the matching entries as paths without root_, so the caller must pass each through at()
// before opening it. Passing the results back into list() works for the same reason. A folder that
// cannot be opened gives an empty list.
std::vector<std::string> Linux::list(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                     size_t exactLen) const {
    std::vector<std::string> out;
    DIR* d = ::opendir(at(dir).c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // Zero stands for any length.
        if (exactLen && name.size() != exactLen) continue;
        // Keeps prefix and suffix from matching the same characters: with "ab" and "bc", the name
        // "abc" would otherwise pass both tests.
        if (name.size() < prefix.size() + suffix.size()) continue;
        if (!base::startsWith(name, prefix) || !base::endsWith(name, suffix)) continue;
        out.push_back(base::joinPath(dir, name));
    }
    ::closedir(d);
    // readdir() promises no order. The sort is by bytes, which keeps results stable between calls
    // but puts hwmon10 before hwmon2.
    std::sort(out.begin(), out.end());
    return out;
}

std::string Linux::Name() { return "linux"; }

// Gathers every readable, non-empty source instead of stopping at the first, so texts and paths
// grow in step and Source lists exactly the files that contributed to Value.
Reading Linux::Model() {
    static constexpr const char* kSources[] = {"/proc/device-tree/model", "/etc/model", "/usr/local/config/model"};
    std::vector<std::string> texts, paths;
    for (const char* src : kSources) {
        auto t = readTrim(at(src));
        if (!t || t->empty()) continue;
        texts.push_back(*t);
        paths.push_back(src);
    }
    Reading r;
    if (texts.empty()) {
        // Even a failed reading names a place that was tried.
        r.Source = kSources[0];
        r.Err = "no model source readable";
        return r;
    }
    r.Value = base::join(texts, " | ");
    r.Source = base::join(paths, ", ");
    r.Evidence = r.Value;
    return r;
}

Reading Linux::BoardRevision() {
    Reading r;
    r.Source = "/proc/device-tree/compatible";
    auto text = readTrim(at("/proc/device-tree/compatible"));
    if (!text) {
        // The boot environment is asked only when the device-tree file cannot be read. A run that
        // succeeds but prints nothing counts as a failure too.
        auto run = base::run(kShortTool, {"fw_printenv", "-n", "board_rev"});
        if (run.error || run.out.empty()) {
            r.Err = "board revision not readable";
            return r;
        }
        r.Value = run.out;
        r.Evidence = toolText(run);
        r.Source = "fw_printenv board_rev";
        return r;
    }
    // The property is a list of NUL-separated names, the most specific first:
    // "acme,board-2\0acme,soc" gives the value "acme,board-2" and both names as evidence. The loop
    // adds an entry before it tests for the end, so front() exists even for an empty file.
    std::vector<std::string> entries;
    std::string_view rest = *text;
    while (true) {
        auto nul = rest.find('\0');
        entries.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    r.Value = entries.front();
    r.Evidence = base::join(entries, ", ");
    return r;
}

std::pair<int64_t, Reading> Linux::MemoryBytes() {
    Reading r;
    r.Source = "/proc/meminfo";
    auto data = base::readFile(at("/proc/meminfo"));
    if (!data) {
        r.Err = data.error().message();
        return {0, r};
    }
    // Relies on the kernel printing MemTotal first. "MemTotal: 1031600 kB" splits into three
    // fields, and the second gives 1031600 * 1024 = 1056358400 bytes.
    std::string line(firstLine(*data));
    r.Evidence = line;
    auto f = base::fields(line);
    if (f.size() < 2) {
        r.Err = "unparseable";
        return {0, r};
    }
    int64_t bytes = parseScaled(f[1], 1024);
    r.Value = std::to_string(bytes);
    return {bytes, r};
}

Reading Linux::UBootVersion() {
    auto run = base::run(kShortTool, {"fw_printenv", "-n", "ver"});
    if (!run.error && !run.out.empty()) {
        // Only standard output is the value: fw_printenv warns on standard
        // error ("Warning: Bad CRC, using default environment").
        return Reading{run.out, "fw_printenv ver", toolText(run), ""};
    }
    // Without an answer from the environment, the version is searched for in the flash images
    // themselves.
    auto [parts, table] = MTDPartitions();
    for (const auto& p : parts) {
        // ReadMTD loads a whole partition into memory, so only likely ones are read: those with
        // "boot" in their name in any case, and mtd0.
        if (base::toLowerASCII(p.Name).find("boot") == std::string::npos && p.Dev != "mtd0") continue;
        auto data = ReadMTD(p.Dev);
        if (!data) continue;
        re2::StringPiece m;
        if (!ubootVersionRE().Match(*data, 0, data->size(), RE2::UNANCHORED, &m, 1)) continue;
        // m points into the image held by data, so the text is copied out before data goes out of
        // scope at the end of this round.
        std::string found(base::trimSpace(std::string_view(m.data(), m.size())));
        return Reading{found, "/dev/" + p.Dev + " (strings)", found, ""};
    }
    Reading r;
    r.Source = "fw_printenv / mtd";
    r.Err = "U-Boot version not found";
    return r;
}

Reading Linux::UBootEnv() {
    Reading r;
    r.Source = "fw_printenv";
    auto run = base::run(kShortTool, {"fw_printenv"});
    if (run.error) {
        r.Evidence = toolText(run);
        r.Err = run.error->message();
        return r;
    }
    // The value is the number of lines, not their content: three variables are separated by two
    // newlines, hence the one added.
    r.Value = std::to_string(std::count(run.out.begin(), run.out.end(), '\n') + 1);
    r.Evidence = clip(toolText(run));
    return r;
}

std::pair<std::vector<MTDPartition>, Reading> Linux::MTDPartitions() {
    Reading r;
    r.Source = "/proc/mtd";
    std::vector<MTDPartition> parts;
    auto data = base::readFile(at("/proc/mtd"));
    if (!data) {
        r.Err = data.error().message();
        return {parts, r};
    }
    for (std::string_view line : splitLines(*data)) {
        auto f = base::fields(line);
        // Also skips the column titles, whose first field is "dev:", and the empty line after the
        // last newline.
        if (f.size() < 4 || !base::startsWith(f[0], "mtd")) continue;
        MTDPartition p;
        std::string_view dev = f[0];
        if (base::endsWith(dev, ":")) dev.remove_suffix(1);
        p.Dev = std::string(dev);
        // The kernel prints sizes in hexadecimal without a prefix: 00200000 is 2 MiB.
        p.Size = parseInt(f[1], 16);
        std::string name;
        // A quoted name may contain spaces and was split with the rest of the line. It is put
        // together again with single spaces, so a longer run of spaces inside a name is not
        // preserved.
        for (size_t i = 3; i < f.size(); ++i) {
            if (i > 3) name += ' ';
            name += f[i];
        }
        size_t b = name.find_first_not_of('"');
        if (b == std::string::npos) {
            name.clear();
        } else {
            // Since b found a character that is no quote, the search from the end finds one as
            // well. For "boot env" in quotes, b is 1 and the last such position is 8, which keeps
            // 8 characters.
            name = name.substr(b, name.find_last_not_of('"') - b + 1);
        }
        p.Name = std::move(name);
        parts.push_back(std::move(p));
    }
    r.Value = std::to_string(parts.size());
    r.Evidence = std::string(base::trimSpace(*data));
    return {parts, r};
}

base::Result<std::string> Linux::ReadMTD(const std::string& dev) {
    // Checked before the name becomes part of a path, so nothing but "mtd" and digits ever reaches
    // the open.
    if (!RE2::PartialMatch(dev, mtdNameRE())) return base::fail("bad mtd device " + base::quote(dev));
    return base::readFile(at("/dev/" + dev));
}

std::vector<DiskHealth> Linux::Disks() {
    std::vector<DiskHealth> disks;
    // A length of 3 admits sda to sdz and nothing longer.
    for (const auto& path : list("/sys/block", "sd", "", 3)) {
        const std::string dev = "/dev/" + baseName(path);
        // Looked up per disk: the tool may be installed while the agent runs.
        if (base::lookPath("smartctl").empty()) {
            disks.push_back(sysfsDisk(path));
            continue;
        }
        auto run = base::run(kSmartctl, {"smartctl", "-j", "-H", "-A", "-i", dev});
        // A failed run is not dropped here: smartctl exits non-zero for mere notes as well, so
        // smartDisk gets output, error and status together and decides what still holds.
        disks.push_back(smartDisk(dev, run.out, run.error ? &*run.error : nullptr, run.exitCode, run.err));
    }
    return disks;
}

// Judges one smartctl run from its parts, without running anything. runError may be null, and a
// negative exitStatus means the tool left no status. Status 4 makes health unreadable, 8 reports a
// failing disk, and 64 changes nothing because neither mask covers it.
DiskHealth smartDisk(const std::string& dev, const std::string& output, const base::Error* runError,
                     int exitStatus, const std::string& errors) {
    DiskHealth d;
    d.Dev = dev;
    d.Evidence = clip(errors.empty() ? output : output.empty() ? errors : output + "\n" + errors);
    // With one of the unread bits set, or without an exit status at all
    // (killed, timed out), nothing the report says about health holds.
    int unread = 0;
    // The negative case also demands runError, and that is what allows the message below to
    // dereference it: unread set with a negative status implies a non-null error.
    if (exitStatus > 0) unread = exitStatus & kSmartUnreadBits;
    else if (exitStatus < 0 && runError) unread = kSmartUnreadBits;
    SmartReport rep;
    bool parsed = true;
    std::string parseError;
    try {
        // A parse error is held back instead of returned at once, because an unread status
        // explains the failure better. After a throw, rep keeps its defaults, so the message
        // lookup below finds an empty text.
        rep = parseSmart(output);
    } catch (const std::exception& e) {
        parsed = false;
        parseError = e.what();
    }
    if (unread) {
        d.SmartUnavailable = true;
        if (exitStatus < 0) {
            d.Err = "smartctl: SMART unavailable: " + runError->message();
        } else {
            // smartctl's own message is preferred. Without one, status 2 gives "smartctl: SMART
            // unavailable: the device could not be opened (exit status 2)".
            d.Err = fmt::format("smartctl: SMART unavailable: {} (exit status {})",
                                rep.message.empty() ? smartUnreadReason(exitStatus) : rep.message, exitStatus);
        }
    } else if (!parsed) {
        d.SmartUnavailable = true;
        d.Err = "smartctl: " + (runError ? runError->message() : parseError);
        return d;
    }
    // The disk's own facts hold even when its health could not be read.
    d.Model = rep.model;
    d.Serial = rep.serial;
    d.SizeBytes = rep.capacity;
    d.TempC = static_cast<int>(rep.temperature);
    d.PowerOnHrs = rep.powerOnHours;
    for (const auto& [id, raw] : rep.attributes) {
        // Attributes 5 and 197 are the usual SMART ids for reallocated and pending sectors. Both
        // stay at their defaults when the disk does not list them.
        if (id == 5) d.Reallocated = raw;
        if (id == 197) d.Pending = raw;
    }
    const bool failing = exitStatus > 0 && (exitStatus & kSmartFailingBit);
    // Three things must agree: the health was readable, the exit status does not report failure,
    // and the report says passed. Status 8 therefore overrules a report that claims a pass.
    d.Passed = !unread && !failing && rep.passed;
    return d;
}

DiskHealth Linux::sysfsDisk(const std::string& dir) {
    const std::string name = baseName(dir);
    DiskHealth d;
    d.Dev = "/dev/" + name;
    d.SmartUnavailable = true;
    std::vector<std::string> facts;
    if (auto size = readTrim(at(dir + "/size"))) {
        // The kernel counts this file in 512-byte units whatever the disk's own block size:
        // 3907029168 gives 2000398934016 bytes.
        d.SizeBytes = parseScaled(*size, 512);
        facts.push_back("size=" + *size + " sectors");
    }
    auto vendor = readTrim(at(dir + "/device/vendor"));
    auto model = readTrim(at(dir + "/device/model"));
    std::string joined = (vendor ? *vendor : std::string()) + " " + (model ? *model : std::string());
    std::string_view m = joined;
    // For SATA disks the kernel reports "ATA" as the vendor, which says nothing about the maker.
    // The space put in when joining makes the prefix match only that whole word.
    if (base::startsWith(m, "ATA ")) m.remove_prefix(4);
    d.Model = std::string(base::trimSpace(m));
    facts.push_back("model=" + d.Model);
    for (const auto& sensor : sensors()) {
        if (sensor.name != "drivetemp") continue;
        struct stat st{};
        // A drive sensor lists its own disk under device/block, so an entry with this disk's name
        // ties the sensor to it.
        if (::lstat(at(sensor.hwmon + "/device/block/" + name).c_str(), &st) != 0) continue;
        auto input = std::find_if(sensor.inputs.begin(), sensor.inputs.end(),
                                  [](const std::string& p) { return baseName(p) == "temp1_input"; });
        if (input == sensor.inputs.end()) continue;
        auto temp = readTrim(at(*input));
        if (!temp) continue;
        // The kernel gives thousandths of a degree, and the integer division drops the rest: 36900
        // becomes 36.
        d.TempC = static_cast<int>(parseInt(*temp) / 1000);
        facts.push_back("drivetemp=" + *temp);
    }
    d.Evidence = "sysfs " + dir + ": " + base::join(facts, ", ") + " (smartctl not installed: health unknown)";
    return d;
}

std::pair<std::vector<RAIDArray>, Reading> Linux::RAID() {
    Reading r;
    r.Source = "/proc/mdstat";
    auto data = base::readFile(at("/proc/mdstat"));
    if (!data) {
        r.Err = data.error().message();
        return {{}, r};
    }
    r.Evidence = std::string(base::trimSpace(*data));
    return {ParseMdstat(*data), r};
}

std::pair<hw::Volume, Reading> Linux::Volume(const std::string& path) {
    hw::Volume v;
    v.Mount = path;
    Reading r;
    struct statfs st{};
    // The path is used as given, without at(), so it must name a folder of the running system even
    // when root_ points elsewhere.
    if (::statfs(path.c_str(), &st) != 0) {
        r.Source = "statfs(" + path + ")";
        r.Err = base::errnoText(errno);
        return {v, r};
    }
    const auto bsize = static_cast<int64_t>(st.f_bsize);
    v.TotalBytes = static_cast<int64_t>(st.f_blocks) * bsize;
    // f_bavail leaves out the blocks reserved for root, so this is what ordinary processes can
    // still write and may be less than the total free space.
    v.FreeBytes = static_cast<int64_t>(st.f_bavail) * bsize;
    // Bit 1 is ST_RDONLY, set when the file system is mounted read-only.
    v.ReadOnly = (st.f_flags & 1) != 0;
    r.Value = std::to_string(v.FreeBytes);
    r.Source = "statfs";
    r.Evidence = fmt::format("statfs({}): blocks={} bavail={} bsize={} flags={:#x}", path,
                             static_cast<uint64_t>(st.f_blocks), static_cast<uint64_t>(st.f_bavail), bsize,
                             static_cast<uint64_t>(st.f_flags));
    return {v, r};
}

Reading Linux::UPS() {
    Reading r;
    r.Source = "upsc -l";
    auto run = base::run(kShortTool, {"upsc", "-l"});
    r.Evidence = toolText(run);
    if (run.error || run.out.empty()) {
        r.Err = "no UPS detected";
        return r;
    }
    // Only the first name listed is reported; the others remain visible in the evidence.
    r.Value = std::string(base::fields(run.out).front());
    return r;
}

// Collects the hwmon entries that have temperature inputs. Some drivers put their files in hwmonN
// itself and others in hwmonN/device, so the second place is tried when the first has none.
std::vector<Linux::Sensor> Linux::sensors() const {
    std::vector<Sensor> out;
    for (const auto& mon : list("/sys/class/hwmon", "hwmon", "")) {
        Sensor s;
        s.hwmon = mon;
        std::string dir = mon;
        s.inputs = list(dir, "temp", "_input");
        if (s.inputs.empty()) {
            dir = mon + "/device";
            s.inputs = list(dir, "temp", "_input");
        }
        if (s.inputs.empty()) continue;
        auto name = readTrim(at(dir + "/name"));
        // When the inputs came from the device folder, the name may still lie one level up. If
        // neither can be read, the sensor is kept with an empty name.
        if (!name && dir != mon) name = readTrim(at(mon + "/name"));
        if (name) s.name = *name;
        out.push_back(std::move(s));
    }
    return out;
}

// Goes from the most telling name to the least: the disk (sda), then the target of the device
// link, then hwmonN. The last always exists but may change between boots.
std::string Linux::sensorDevice(const Sensor& s) const {
    if (auto disks = list(s.hwmon + "/device/block", "", ""); !disks.empty()) return baseName(disks.front());
    if (std::string dev = linkName(at(s.hwmon + "/device")); !dev.empty()) return dev;
    return baseName(s.hwmon);
}

std::map<std::string, double> Linux::Temperatures() {
    const std::vector<Sensor> all = sensors();
    std::map<std::string, int> seen;
    // The names are counted before any key is built, so that the first of two equal sensors gets
    // its device suffix as well as the second.
    for (const auto& s : all) ++seen[s.name];
    std::map<std::string, double> temps;
    for (const auto& s : all) {
        // Two sensors of one name (a drive sensor per disk) are told apart
        // by their device, so that neither hides the other.
        std::string prefix = s.name;
        if (seen[s.name] > 1) prefix += "-" + sensorDevice(s);
        for (const auto& input : s.inputs) {
            auto text = readTrim(at(input));
            if (!text) continue;
            std::string file = baseName(input);
            // list() returned only names ending in "_input", so the subtraction cannot go below
            // zero: "temp1_input" becomes "temp1".
            file.resize(file.size() - std::string_view("_input").size());
            std::string key = prefix + "/" + file;
            // Two sensors can share both name and device. The hwmon folder is unique, so the later
            // one gets a key of its own and does not overwrite the earlier value.
            if (temps.count(key)) key = s.name + "-" + baseName(s.hwmon) + "/" + file;
            temps[key] = parseFloat(*text) / 1000;
        }
    }
    return temps;
}

double Linux::CPULoad() {
    auto data = base::readFile(at("/proc/stat"));
    if (!data) return 0;
    auto f = base::fields(firstLine(*data));
    CPUSample cur;
    // Field 0 is the label "cpu"; the times follow as user, nice, system, idle and I/O wait, which
    // is why 4 and 5 count as idle.
    for (size_t i = 1; i < f.size(); ++i) {
        uint64_t v = parseUint(f[i]);
        cur.total += v;
        if (i == 4 || i == 5) cur.idle += v;  // idle and I/O wait
    }
    CPUSample prev;
    {
        std::lock_guard lock(mu_);
        // Each call replaces the sample, so the figure covers the span since the last call by
        // anyone; two callers shorten each other's window.
        prev = lastCPU_;
        lastCPU_ = cur;
    }
    // Two reads within one clock tick show the same total, and the division below would be by
    // zero.
    if (cur.total == prev.total) return 0;
    // The busy share of the elapsed time: if total rises by 200 and idle by 150, the result is 100
    // * (1 - 150 / 200) = 25 percent.
    return 100.0 * (1.0 - static_cast<double>(cur.idle - prev.idle) / static_cast<double>(cur.total - prev.total));
}

std::pair<int64_t, int64_t> Linux::MemUsed() {
    auto data = base::readFile(at("/proc/meminfo"));
    if (!data) return {0, 0};
    int64_t total = 0, available = 0, reclaimable = 0;
    bool hasAvailable = false;
    for (std::string_view line : splitLines(*data)) {
        auto f = base::fields(line);
        if (f.size() < 2) continue;
        std::string_view key = f[0];
        if (base::endsWith(key, ":")) key.remove_suffix(1);
        const int64_t v = parseScaled(f[1], 1024);
        if (key == "MemTotal") total = v;
        // A flag and not a test for zero, because a kernel may truly report 0 available, and that
        // must not switch to the estimate.
        if (key == "MemAvailable") {
            available = v;
            hasAvailable = true;
        }
        if (key == "MemFree" || key == "Buffers" || key == "Cached" || key == "SReclaimable")
            reclaimable = v > std::numeric_limits<int64_t>::max() - reclaimable ? reclaimable : reclaimable + v;
    }
    // Kernels before 3.14 have no MemAvailable: free memory and the caches
    // the kernel gives back on demand are the estimate it was made from.
    if (!hasAvailable) available = std::min(reclaimable, total);
    // More available than total (a counter that cannot be read) is no use.
    return {std::max<int64_t>(total - available, 0), total};
}

std::pair<double, double> Linux::NetRates() {
    auto data = base::readFile(at("/proc/net/dev"));
    if (!data) return {0, 0};
    NetSample cur, own;
    bool anyOwn = false;
    auto lines = splitLines(*data);
    // The first two lines are column titles.
    for (size_t i = 2; i < lines.size(); ++i) {
        // Split at the colon and not by spaces, since the first counter may follow it directly, as
        // in "eth0:1234".
        auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view iface = base::trimSpace(lines[i].substr(0, colon));
        if (iface == "lo") continue;
        auto f = base::fields(lines[i].substr(colon + 1));
        // Received bytes are field 0 and sent bytes field 8, so a row needs at least nine fields.
        if (f.size() <= 8) continue;
        const uint64_t rx = parseUint(f[0]), tx = parseUint(f[8]);
        cur.rx += rx;
        cur.tx += tx;
        // Both sums are built in one pass, as it is only known at the end whether any interface
        // counts as the box's own.
        if (ownTraffic(iface)) {
            anyOwn = true;
            own.rx += rx;
            own.tx += tx;
        }
    }
    // Bridges, container links and a bond's members carry the same bytes
    // again: only the box's own interfaces count, where there are any.
    if (anyOwn) cur = own;
    NetSample prev;
    double elapsed = 0;
    {
        std::lock_guard lock(mu_);
        // The clock is read under the lock so that the time and counters stored together belong to
        // the same call.
        const base::Time now = clock_();
        elapsed = std::chrono::duration<double>(now - lastNetAt_).count();
        prev = lastNet_;
        lastNet_ = cur;
        lastNetAt_ = now;
    }
    // A previous sample of zero is no baseline: the totals since boot would otherwise appear as
    // one huge rate. The elapsed test covers a clock that stood still or was set back.
    if ((prev.rx == 0 && prev.tx == 0) || elapsed <= 0) return {0, 0};
    // A counter that went backwards (an interface removed, a counter reset)
    // is no traffic, not a wrapped difference of exabytes.
    auto rate = [elapsed](uint64_t now, uint64_t before) {
        return now < before ? 0.0 : static_cast<double>(now - before) / elapsed;
    };
    // Bytes per second: a counter going from 5000000 to 6000000 in 2 seconds gives 500000.
    return {rate(cur.rx, prev.rx), rate(cur.tx, prev.tx)};
}

bool Linux::ownTraffic(std::string_view iface) const {
    // Names come from a kernel file: one that could step out of the
    // interface folder is no interface.
    if (iface.empty() || iface == "." || iface == ".." || iface.find('/') != std::string_view::npos) return false;
    const std::string dir = "/sys/class/net/" + std::string(iface);
    struct stat st{};
    // The bond itself is counted. It has no device entry, so this test must come before the next
    // one, which would turn it away.
    if (::stat(at(dir + "/bonding").c_str(), &st) == 0) return true;
    // Interfaces backed by hardware have a device entry; bridges and container links do not.
    if (::stat(at(dir + "/device").c_str(), &st) != 0) return false;
    const std::string master = linkName(at(dir + "/master"));
    // A card that belongs to a bond is left out because the bond already carries its bytes. One
    // that belongs to a bridge still counts, since its master has no bonding folder.
    return master.empty() || ::stat(at("/sys/class/net/" + master + "/bonding").c_str(), &st) != 0;
}

std::chrono::nanoseconds Linux::Uptime() {
    auto text = readTrim(at("/proc/uptime"));
    if (!text) return std::chrono::nanoseconds(0);
    auto f = base::fields(*text);
    if (f.empty()) return std::chrono::nanoseconds(0);
    const double sec = parseFloat(f[0]);
    // "inf", "nan" or a figure past 290 years is no uptime at all.
    if (!(sec >= 0 && sec < 9.2e9)) return std::chrono::nanoseconds(0);
    // The bound above keeps the product at no more than 9.2e18, just under the int64 maximum of
    // about 9.22e18; converting a larger double would be undefined.
    return std::chrono::nanoseconds(static_cast<int64_t>(sec * 1e9));
}

std::string Linux::systemHostname() {
    char buf[256] = {};
    // One byte is held back from a zeroed buffer, so the text is terminated even if the name was
    // cut to fit.
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

std::string Linux::Hostname() {
    std::string name = systemHostname();
    // "(none)" is what the kernel reports until a name has been set, so it is treated like an
    // empty one and /etc/hostname is asked.
    if (!name.empty() && name != "(none)") return name;
    auto text = readTrim(at("/etc/hostname"));
    return text ? *text : std::string();
}

}  // namespace pelrin::hw
