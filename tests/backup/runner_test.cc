/*
 * Exercises the backup runner at three levels: the helpers that build command lines, version names
 * and statistics, whole runs of Exec with the real sh, rsync and rclone, and Sim, which makes up
 * its figures. The USB tests share the UsbRun fixture, whose runAt sets the clock, adds a running
 * entry to the given history and calls Exec::Run. The clock gives the version folder its name, and
 * the history decides which earlier version unchanged files are hard-linked from. Files are
 * written under temporary folders, so the tests can look at inodes, links and leftovers directly.
 * The tools must be installed for the tests that start them.
 */
#include "backup/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "backup/manager.h"
#include "base/state_file.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace pelrin::backup {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// The parsed value is dereferenced unchecked, so the text must be valid RFC 3339.
base::Time at(const char* text) { return *base::parseRFC3339(text); }

// A history entry with just the two fields that matter when a run looks for a version to link
// against. An empty version makes an ok run that has no folder to offer.
backup::Run okRun(const std::string& version) {
    backup::Run r;
    r.Status = kStatusOK;
    r.Version = version;
    return r;
}

// Commands only builds argument lists, so the expected values are compared whole, order included.
// The slash after a source makes rsync copy the folder's contents rather than the folder itself,
// and the double dash keeps a path that begins with a dash from being read as an option.
TEST(Commands, ListOneCommandPerShareWithOptionsEndedByDoubleDash) {
    Job usb;
    usb.Kind = kKindUSB;
    usb.Shares = {"Photos", "Family"};
    usb.Target = "/media/T7-Shield/pelrin";
    EXPECT_EQ(Commands(usb, "/srv/pelrin", "2026-12-16T0200", "2026-12-15T0200"),
              (std::vector<Argv>{
                  {"rsync", "-a", "--delete", "--stats", "--exclude", ".trash/", "--link-dest",
                   "/media/T7-Shield/pelrin/2026-12-15T0200/Photos", "--", "/srv/pelrin/Photos/",
                   "/media/T7-Shield/pelrin/2026-12-16T0200/Photos/"},
                  {"rsync", "-a", "--delete", "--stats", "--exclude", ".trash/", "--link-dest",
                   "/media/T7-Shield/pelrin/2026-12-15T0200/Family", "--", "/srv/pelrin/Family/",
                   "/media/T7-Shield/pelrin/2026-12-16T0200/Family/"},
              }));
    // Without a previous version the --link-dest option must vanish together with its value; left
    // with an empty value, it would no longer be the plain full copy expected here.
    usb.Shares = {"Photos"};
    EXPECT_EQ(Commands(usb, "/srv/pelrin", "2026-12-16T0200", ""),
              (std::vector<Argv>{{"rsync", "-a", "--delete", "--stats", "--exclude", ".trash/", "--",
                                  "/srv/pelrin/Photos/", "/media/T7-Shield/pelrin/2026-12-16T0200/Photos/"}}));

    Job cloud;
    cloud.Kind = kKindCloud;
    cloud.Shares = {"Documents"};
    cloud.Target = "b2crypt:pelrin-home";
    EXPECT_EQ(Commands(cloud, "/srv/pelrin", "", ""),
              (std::vector<Argv>{{"rclone", "sync", "--exclude", ".trash/**", "--stats-one-line", "-v", "--",
                                  "/srv/pelrin/Documents/", "b2crypt:pelrin-home/Documents"}}));

    // BatchMode=yes makes ssh fail instead of asking for a password, which nobody could type
    // during an unattended run. The whole ssh command is one argument after -e, which rsync splits
    // itself.
    Job remote;
    remote.Kind = kKindRemote;
    remote.Shares = {"Documents"};
    remote.Target = "tomas@192.168.1.23:/backups/nas";
    EXPECT_EQ(Commands(remote, "/srv/pelrin", "", ""),
              (std::vector<Argv>{{"rsync", "-a", "--delete", "--stats", "--exclude", ".trash/", "-e",
                                  "ssh -o BatchMode=yes", "--", "/srv/pelrin/Documents/",
                                  "tomas@192.168.1.23:/backups/nas/Documents/"}}));

    // Only the kind differs from the valid remote job, so the empty list can come from nothing but
    // the unknown kind.
    Job other = remote;
    other.Kind = "ftp";
    EXPECT_TRUE(Commands(other, "/srv/pelrin", "", "").empty());
}

TEST(Versions, NamesAndTheirForm) {
    // Seconds are cut off, not rounded: 03:58:59.9 stays 0358.
    EXPECT_EQ(versionName(at("2026-12-16T03:58:59.9Z")), "2026-12-16T0358");
    // Names are in UTC, so 03:58 at +05:30 becomes 22:28 on the day before. This way names sort by
    // time whatever offset the time was written with.
    EXPECT_EQ(versionName(at("2026-12-16T03:58:00+05:30")), "2026-12-15T2228");
    // Only the form is checked, digits and separators in their places; month and day 00 pass.
    for (const char* good : {"2026-12-16T0358", "0000-00-00T0000"}) EXPECT_TRUE(isVersionName(good)) << good;
    // These are a plain word, one character too few, one too many, wrong separators, a lower-case
    // t, a letter among the digits, and nothing at all.
    for (const char* bad : {"latest", "2026-12-16T035", "2026-12-16T03580", "2026-12-16 0358", "2026-12-16t0358",
                            "2026_12-16T0358", "2026-1a-16T0358", ""})
        EXPECT_FALSE(isVersionName(bad)) << bad;
}

// The first case mixes in two lines that look alike, "Number of files" and "Total file size",
// whose figures must not be counted. The last has a number without digits and one too large for 64
// bits; both add 0 instead of a wrapped or partial value.
TEST(Stats, AddsTheTwoRsyncLines) {
    struct Case {
        const char* output;
        int64_t bytes;
        int files;
    } cases[] = {
        {"Number of files: 9 (reg: 7, dir: 2)\nNumber of regular files transferred: 1,234\n"
         "Total file size: 99,999 bytes\nTotal transferred file size: 12,345,678 bytes\n",
         12345678, 1234},
        {"Number of regular files transferred: 2\n", 0, 2},
        {"Transferred: 21 B / 21 B, 100%\n", 0, 0},  // rclone's line adds nothing
        {"Number of regular files transferred: ,\nTotal transferred file size: 99999999999999999999999 bytes", 0, 0},
    };
    // The result starts at 1 and not 0 to tell adding from overwriting: 1,234 files in the output
    // must give 1,235. A run of several shares depends on this, since its commands sum into one
    // result.
    for (const auto& c : cases) {
        Result r{1, 1, ""};
        addStats(c.output, r);
        EXPECT_EQ(r.Bytes, 1 + c.bytes) << c.output;
        EXPECT_EQ(r.Files, 1 + c.files) << c.output;
    }
}

TEST(ExecRun, FailuresNameTheToolAndCarryTheTailOfItsErrors) {
    Exec e;
    // Statistics on standard output, the reason on standard error.
    auto long_ = e.run("sh", {"-c", "echo 'Number of regular files transferred: 2'; "
                                    "head -c 1000 /dev/zero | tr '\\0' a >&2; printf ' END\\n' >&2; exit 3"});
    ASSERT_TRUE(long_.error);
    EXPECT_EQ(long_.output, "Number of regular files transferred: 2\n");
    // The tail is 400 characters after trimming: the 1000 letters and " END" make 1004, of which
    // 396 letters and the 4 characters of " END" remain. The end is kept because tools usually
    // state the final reason last.
    EXPECT_EQ(long_.error->message(), "sh failed: exit status 3: " + std::string(396, 'a') + " END");
    // A tool that says nothing on standard error: the tail of its output.
    auto quiet = e.run("sh", {"-c", "echo 'only here'; exit 4"});
    ASSERT_TRUE(quiet.error);
    EXPECT_EQ(quiet.error->message(), "sh failed: exit status 4: only here");

    // The tool never started, so there is no output to quote and the message ends with a bare
    // colon and space.
    auto missing = e.run("pelrin-no-such-tool", {"x"});
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->message(),
              "pelrin-no-such-tool failed: exec: \"pelrin-no-such-tool\": executable file not found in $PATH: ");

    // An argument with a NUL byte is refused, never cut short.
    auto nul = e.run("true", {std::string("a\0b", 3)});
    // The string is built with an explicit length of 3, as a plain literal would end at the NUL
    // and the argument would arrive as "a".
    ASSERT_TRUE(nul.error);
    EXPECT_NE(nul.error->message().find("NUL"), std::string::npos);

    auto ok = e.run("sh", {"-c", "echo hi"});
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(ok.output, "hi\n");
}

// Shares and a USB drive in a temporary folder, copied with the real rsync.
class UsbRun : public ::testing::Test {
protected:
    // Runs before each test and sets up two shares with three files to copy, 15, 5 and 4 bytes
    // long, plus one in .trash that must stay behind. The target folder has to exist beforehand,
    // because a run treats a missing one as an unplugged drive.
    void SetUp() override {
        dir_.write("shares/Photos/a.jpg", "unchanged photo");
        dir_.write("shares/Photos/b.jpg", "first");
        dir_.write("shares/Photos/.trash/old.jpg", "trashed");
        dir_.write("shares/Family/list.md", "milk");
        fs::create_directories(target());
        job_.ID = "j1";
        job_.Kind = kKindUSB;
        job_.Shares = {"Photos", "Family"};
        job_.Target = target();
        job_.Keep = 14;
        // The lambda captures the fixture and reads now_ at each call, so copies of exec_ follow
        // the same clock. Such a copy must not be used after the fixture is gone.
        exec_.Now = [this] { return base::Time::fromUnixNanos(now_.load()); };
        // Lies two levels above the target, so both the drive folder T7 and the target folder
        // pelrin are below the root.
        exec_.USBRoot = dir_.path() + "/usb";
    }
    std::string shares() const { return dir_.path() + "/shares"; }
    std::string target() const { return dir_.path() + "/usb/T7/pelrin"; }
    std::string in(const std::string& version, const std::string& rel) const {
        return target() + "/" + version + "/" + rel;
    }
    // Sets the clock, then calls Run with a running entry last in the history, the position of the
    // run now in progress. That entry has no version and must not be chosen as the link source.
    // The history is taken by value so that it can be extended here.
    Outcome runAt(const char* when, std::vector<backup::Run> history) {
        now_ = at(when).unixNanos();
        backup::Run current;
        current.Status = kStatusRunning;
        history.push_back(current);
        return exec_.Run(job_, shares(), history);
    }
    // lstat looks at the name itself, so a symbolic link would not pass for the file it leads to.
    // On failure the test is marked failed and a zeroed struct comes back.
    static struct stat statOf(const std::string& p) {
        struct stat st{};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    }

    pelrin::test::TempDir dir_;
    Job job_;
    Exec exec_;
    // Unix time in nanoseconds, written by runAt and read through the clock lambdas.
    std::atomic<int64_t> now_{0};
};

// Inode numbers tell a hard link from a copy with equal contents, which reading the files could
// not.
TEST_F(UsbRun, DatedVersionsHardLinkUnchangedFiles) {
    auto first = runAt("2026-12-15T02:00:00Z", {});
    ASSERT_FALSE(first.error) << first.error->message();
    EXPECT_EQ(first.result.Version, "2026-12-15T0200");
    EXPECT_EQ(first.result.Files, 3);
    EXPECT_EQ(first.result.Bytes, 15 + 5 + 4);
    EXPECT_EQ(*base::readFile(in("2026-12-15T0200", "Photos/a.jpg")), "unchanged photo");
    EXPECT_EQ(*base::readFile(in("2026-12-15T0200", "Family/list.md")), "milk");
    EXPECT_FALSE(fs::exists(in("2026-12-15T0200", "Photos/.trash")));

    // The new text has another length, 14 bytes against 5, so rsync's comparison by size and
    // modification time sees the change even if both writes fall within one timestamp.
    dir_.write("shares/Photos/b.jpg", "second, longer");
    // The search for a link source has to get past the running entry and the default Run before it
    // reaches the ok run with a version.
    auto second = runAt("2026-12-16T02:00:00Z", {okRun(""), okRun("2026-12-15T0200"), backup::Run{}});
    ASSERT_FALSE(second.error) << second.error->message();
    EXPECT_EQ(second.result.Version, "2026-12-16T0200");
    EXPECT_EQ(second.result.Files, 1);
    EXPECT_EQ(second.result.Bytes, 14);

    // One inode with a link count of 2 means that both versions name the same data, so an
    // unchanged photo takes its space once.
    const auto a1 = statOf(in("2026-12-15T0200", "Photos/a.jpg")), a2 = statOf(in("2026-12-16T0200", "Photos/a.jpg"));
    EXPECT_EQ(a1.st_ino, a2.st_ino);
    EXPECT_EQ(a2.st_nlink, 2u);
    EXPECT_EQ(statOf(in("2026-12-15T0200", "Family/list.md")).st_ino,
              statOf(in("2026-12-16T0200", "Family/list.md")).st_ino);
    // The changed file must get an inode of its own. Writing through the shared one would alter
    // the older version too.
    const auto b1 = statOf(in("2026-12-15T0200", "Photos/b.jpg")), b2 = statOf(in("2026-12-16T0200", "Photos/b.jpg"));
    EXPECT_NE(b1.st_ino, b2.st_ino);
    EXPECT_EQ(b1.st_nlink, 1u);
    EXPECT_EQ(*base::readFile(in("2026-12-15T0200", "Photos/b.jpg")), "first");
    EXPECT_EQ(*base::readFile(in("2026-12-16T0200", "Photos/b.jpg")), "second, longer");

    // A second run within the same minute writes into the same folder.
    auto again = runAt("2026-12-16T02:00:40Z", {okRun("2026-12-16T0200")});
    ASSERT_FALSE(again.error) << again.error->message();
    EXPECT_EQ(again.result.Version, "2026-12-16T0200");
    // 02:00:40 gives the same name as 02:00:00, and an existing real folder is accepted. All files
    // are already in place there, so rsync transfers none.
    EXPECT_EQ(again.result.Files, 0);
}

TEST_F(UsbRun, PrunesOldVersionsOnlyAfterACompleteCopy) {
    for (const char* v : {"2026-01-01T0000", "2026-01-02T0000"}) fs::create_directories(target() + "/" + v + "/Photos");
    // Neither this folder nor the file below may be pruned: the first lacks the form of a version
    // name, the second has it but is not a folder.
    fs::create_directories(target() + "/latest");
    dir_.write("usb/T7/pelrin/2025-01-01T0000", "a file, not a version");
    job_.Keep = 2;

    // The second share is missing: rsync fails, nothing is pruned.
    job_.Shares = {"Photos", "Gone", "Family"};
    auto failed = runAt("2026-12-16T02:00:00Z", {});
    ASSERT_TRUE(failed.error);
    EXPECT_TRUE(base::startsWith(failed.error->message(), "rsync failed: exit status 23: ")) << failed.error->message();
    EXPECT_NE(failed.error->message().find("rsync error: "), std::string::npos);
    EXPECT_EQ(failed.result.Files, 2);  // the first share's figures
    // The version is reported even for a failed run, because its folder exists and holds part of
    // the copy.
    EXPECT_EQ(failed.result.Version, "2026-12-16T0200");
    // Commands stop at the first failure, so the share after the missing one is never started.
    EXPECT_FALSE(fs::exists(in("2026-12-16T0200", "Family")));
    EXPECT_TRUE(fs::exists(target() + "/2026-01-01T0000"));

    job_.Shares = {"Photos"};
    auto ok = runAt("2026-12-16T03:00:00Z", {});
    ASSERT_FALSE(ok.error) << ok.error->message();
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(target())) left.insert(e.path().filename().string());
    // The folder of the failed run counts as a version too. Of the four dated folders, the two
    // from January go and those of 02:00 and 03:00 fill the keep of 2.
    EXPECT_EQ(left, (std::set<std::string>{"2025-01-01T0000", "2026-12-16T0200", "2026-12-16T0300", "latest"}));

    // A hand-edited keep below 1 never removes the version just written.
    job_.Keep = 0;
    ASSERT_FALSE(runAt("2026-12-16T04:00:00Z", {}).error);
    EXPECT_TRUE(fs::exists(target() + "/2026-12-16T0400/Photos/a.jpg"));
}

// The drive is the household's: a folder of the target swapped for a link
// never makes the version folder or the pruning act where the link leads.
TEST_F(UsbRun, ALinkOnTheDriveLeadsNowhere) {
    const std::string elsewhere = dir_.path() + "/elsewhere";
    fs::create_directories(elsewhere + "/pelrin/2026-01-01T0000/Photos");
    dir_.write("elsewhere/pelrin/2026-01-01T0000/Photos/keep.jpg", "not the drive's");
    // With a keep of 1, pruning that followed the link would delete the January version found
    // there, so the surviving photo proves that it did not.
    job_.Keep = 1;
    const struct {
        const char* name;
        std::string link, to;  // the link replaces this folder of the drive
    } cases[] = {
        {"the drive", dir_.path() + "/usb/T7", elsewhere},
        {"the target", target(), elsewhere + "/pelrin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a symbolic link without following it, so clearing the previous case
        // leaves the linked folder whole. The path must be free before the new link can take its
        // place.
        fs::remove_all(dir_.path() + "/usb/T7");
        fs::create_directories(fs::path(c.link).parent_path());
        fs::create_symlink(c.to, c.link);
        auto out = runAt("2026-12-16T02:00:00Z", {});
        ASSERT_TRUE(out.error);
        // A link gives the same message as an absent drive, whether it stands at the target or at
        // a folder above it.
        EXPECT_EQ(out.error->message(), "USB drive not found at " + target() + "; plug it in and try again");
        EXPECT_EQ(*base::readFile(elsewhere + "/pelrin/2026-01-01T0000/Photos/keep.jpg"), "not the drive's");
        EXPECT_FALSE(fs::exists(elsewhere + "/pelrin/2026-12-16T0200"));
    }
    // A version folder that is a link is neither written through nor pruned.
    fs::remove_all(dir_.path() + "/usb/T7");
    fs::create_directories(target());
    // The link bears exactly the name that the run at 02:00 will want for its version folder.
    fs::create_directory_symlink(elsewhere + "/pelrin/2026-01-01T0000", target() + "/2026-12-16T0200");
    auto out = runAt("2026-12-16T02:00:00Z", {});
    ASSERT_TRUE(out.error);
    // An existing folder of that name would be reused, but a link is refused with EEXIST, and the
    // errno must survive any wrapping of the message.
    EXPECT_EQ(out.error->errnum(), EEXIST) << out.error->message();
    EXPECT_EQ(*base::readFile(elsewhere + "/pelrin/2026-01-01T0000/Photos/keep.jpg"), "not the drive's");
}

TEST_F(UsbRun, MissingDriveFailsBeforeCopying) {
    dir_.write("usb/file-not-folder", "x");
    // The first target has no folder at all, the second is a regular file; existing is not enough,
    // it must be a folder.
    for (const std::string& t : {dir_.path() + "/usb/unplugged/pelrin", dir_.path() + "/usb/file-not-folder"}) {
        job_.Target = t;
        auto out = runAt("2026-12-16T02:00:00Z", {});
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->message(), "USB drive not found at " + t + "; plug it in and try again");
        // The check comes before a version is assigned, so the record does not point to a folder
        // that was never made.
        EXPECT_EQ(out.result.Version, "");
    }
}

TEST_F(UsbRun, CommandFigures) {
    // Through the command seam: link-dest from the newest ok run with a
    // version, commas in the figures, and a failing second command.
    std::vector<Argv> seen;
    // Stands in place of starting a process. The tool's name is put in front of its arguments so
    // that an entry has the same shape as the lists from Commands.
    exec_.ExecFn = [&](const std::string& name, const Argv& args) {
        Argv cmd{name};
        cmd.insert(cmd.end(), args.begin(), args.end());
        seen.push_back(cmd);
        if (seen.size() == 2) return CommandOutput{"boom", base::Error("rsync failed: exit status 11: boom")};
        return CommandOutput{"Number of regular files transferred: 1,234\nTotal transferred file size: 5,000 bytes\n",
                             std::nullopt};
    };
    // This is the newest entry with a version, but it failed, so its folder may be incomplete and
    // must not serve as the link source.
    backup::Run failedWithVersion = okRun("2026-12-15T0900");
    failedWithVersion.Status = kStatusFailed;
    job_.Shares = {"Photos", "Family", "Media"};
    auto out = runAt("2026-12-16T02:00:00Z", {okRun("2026-12-14T0200"), okRun(""), failedWithVersion});
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "rsync failed: exit status 11: boom");
    // The figures of the first command outlive the failure of the second.
    EXPECT_EQ(out.result.Files, 1234);
    EXPECT_EQ(out.result.Bytes, 5000);
    // Three shares make three commands; two calls show that the third was not tried.
    ASSERT_EQ(seen.size(), 2u);
    // The expected link source is the 14th: the later entries are a failed run and an ok run
    // without a version.
    EXPECT_EQ(seen[0], Commands(job_, shares(), "2026-12-16T0200", "2026-12-14T0200")[0]);
}

TEST_F(UsbRun, ManagerRecordsRealRunsOkAndFailed) {
    // The manager gets a copy of exec_, which shares the fixture's clock through the captured
    // pointer.
    auto opened = Manager::Open(std::make_shared<Exec>(exec_), dir_.path() + "/state/backups.json", shares(), shares());
    ASSERT_TRUE(opened.has_value());
    Manager& m = **opened;
    // The manager has a USB root and a clock of its own, so they are set to the same values as
    // those in the copied Exec.
    m.USBRoot = dir_.path() + "/usb";
    m.Now = [this] { return base::Time::fromUnixNanos(now_.load()); };
    struct Case {
        const char* when;
        Argv shares;
        const char* status;
        const char* messagePrefix;
    } cases[] = {
        {"2026-12-16T02:00:00Z", {"Photos"}, "ok", ""},
        {"2026-12-16T03:00:00Z", {"Photos", "Missing"}, "failed", "rsync failed: exit status 23: "},
    };
    for (const auto& c : cases) {
        now_ = at(c.when).unixNanos();
        Job j;
        j.Name = "To the T7";
        j.Kind = kKindUSB;
        j.Shares = c.shares;
        // The trailing slash differs from the fixture's target on purpose; the run must work with
        // it all the same.
        j.Target = target() + "/";
        j.Schedule = "manual";
        // The callback says yes to whatever it is asked, so the share called Missing gets through
        // Create and the failure comes from rsync itself.
        auto created = m.Create(j, [](const std::string&) { return true; });
        ASSERT_TRUE(created.has_value()) << created.error().message();
        ASSERT_TRUE(m.RunNow(created->ID).has_value());
        // The run has to be finished before its record is read below.
        m.Wait();
        // Jobs from earlier rounds stay in the list, and the one just created is at the back.
        auto last = *m.List().jobs.back().Last;
        EXPECT_EQ(last.Status, c.status);
        EXPECT_TRUE(base::startsWith(last.Message, c.messagePrefix)) << last.Message;
        EXPECT_EQ(last.Version, versionName(at(c.when)));
        // The failed run still counts the two photos copied before the missing share. The second
        // job is new and has no history to link against, so it transfers them again although the
        // first job's version is in the same target.
        EXPECT_EQ(last.Files, 2);
    }
}

TEST(CloudRun, SyncsToAnRcloneRemote) {
    pelrin::test::TempDir dir;
    dir.write("shares/Documents/notes.md", "notes");
    dir.write("shares/Documents/.trash/old.md", "old");
    ::setenv("RCLONE_CONFIG", (dir.path() + "/no-rclone.conf").c_str(), 1);
    ::setenv("RCLONE_CONFIG_PELRINTEST_TYPE", "local", 1);

    Job j;
    j.Kind = kKindCloud;
    j.Shares = {"Documents"};
    // rclone takes the part before the colon as a remote, here the one defined by the
    // RCLONE_CONFIG_PELRINTEST_TYPE variable. Its type is local, so the rest is an ordinary path
    // and no network is needed.
    j.Target = "pelrintest:" + dir.path() + "/cloud";
    Exec exec;
    auto out = exec.Run(j, dir.path() + "/shares", {});
    ASSERT_FALSE(out.error) << out.error->message();
    EXPECT_EQ(*base::readFile(dir.path() + "/cloud/Documents/notes.md"), "notes");
    EXPECT_FALSE(fs::exists(dir.path() + "/cloud/Documents/.trash"));
    EXPECT_EQ(out.result.Files, 0);  // rclone prints no rsync statistics
    // Cloud jobs mirror into one place without dated folders, so there is no version to report.
    EXPECT_EQ(out.result.Version, "");

    // Neither the environment nor the config file defines this remote, so rclone exits with status
    // 1 before copying.
    j.Target = "pelrin-not-configured:x";
    auto bad = exec.Run(j, dir.path() + "/shares", {});
    ASSERT_TRUE(bad.error);
    EXPECT_TRUE(base::startsWith(bad.error->message(), "rclone failed: exit status 1: ")) << bad.error->message();
    ::unsetenv("RCLONE_CONFIG_PELRINTEST_TYPE");
    ::unsetenv("RCLONE_CONFIG");
}

TEST(SimRun, ReportsMadeUpFiguresOrAnUnpluggedDrive) {
    Sim sim;
    // The default delay of three seconds, checked at the end, would otherwise be spent on the runs
    // below.
    sim.Delay = base::Duration::zero();
    Job usb;
    usb.Kind = kKindUSB;
    usb.Target = "/media/unplugged-disk/pelrin";
    auto unplugged = sim.Run(usb, "/srv", {});
    ASSERT_TRUE(unplugged.error);
    // The wording is the same as that of Exec, so callers see one message for both.
    EXPECT_EQ(unplugged.error->message(), "USB drive not found at /media/unplugged-disk/pelrin; plug it in and try again");
    EXPECT_EQ(unplugged.result.Bytes, 0);

    Job cloud;
    cloud.Kind = kKindCloud;
    usb.Target = "/media/T7-Shield/pelrin";
    for (const Job* j : {&usb, &cloud}) {
        auto out = sim.Run(*j, "/srv", {});
        ASSERT_FALSE(out.error);
        // The figures vary, so only their limits are checked: whole multiples of 1048576 bytes
        // from 50 to 949, and 12 to 411 files.
        EXPECT_EQ(out.result.Bytes % 1048576, 0);
        EXPECT_GE(out.result.Bytes / 1048576, 50);
        EXPECT_LE(out.result.Bytes / 1048576, 949);
        EXPECT_GE(out.result.Files, 12);
        EXPECT_LE(out.result.Files, 411);
        // Holds both ways: the USB job must have a well-formed version name and the cloud job must
        // not.
        EXPECT_EQ(isVersionName(out.result.Version), j == &usb);
    }
    EXPECT_EQ(Sim().Delay, std::chrono::seconds(3));
}

}  // namespace
}  // namespace pelrin::backup
