/*
 * Fills the user store with shares in two ways. In the platform modes syncShares registers folders
 * already on the data volume; in the simulator seedSimHousehold creates an invented household with
 * its shares, users and files. settle refuses to combine the two modes, so one start runs at most
 * one of them. Both go through the store's CreateShare, but a refused share is skipped in the
 * first and ends the second.
 */
#include "app/shares.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/log.h"
#include "base/state_file.h"
#include "base/text.h"

namespace pelrin::app {
namespace {

// The stock firmware's own top-level folders.
const std::set<std::string> kSkip = {"Nas_Prog", "lost+found", "SmartWare", "TimeMachineBackup"};
// Handed out in turn by syncShares; the array's length sets the cycle.
constexpr std::array<const char*, 5> kDiscoveredTones = {"amber", "sky", "sage", "rose", "lilac"};

// The entries in files are paths relative to the share's own folder and may contain subfolders.
struct DemoShare {
    const char* name;
    const char* description;
    const char* tone;
    std::vector<const char*> files;
};

// Built on the first call and kept, so both passes in seedSimHousehold walk the same list and a
// device that never seeds does not build it.
const std::vector<DemoShare>& demoShares() {
    static const std::vector<DemoShare> shares = {
        {"Family", "Shared with everyone at home", "amber",
         {"Recipes/Grandma's dal.pdf", "Recipes/Weeknight list.md", "Trips/Goa 2025/itinerary.pdf",
          "Trips/Goa 2025/beach.jpg", "Trips/Goa 2025/sunset.jpg", "Trips/Kyoto/plan.xlsx", "House/insurance.pdf",
          "House/floorplan.png", "budget-2026.xlsx", "school-calendar.pdf"}},
        {"Photos", "Camera roll backups", "rose",
         {"2026/01 January/IMG_0412.jpg", "2026/01 January/IMG_0413.jpg", "2026/02 February/IMG_0520.heic",
          "2026/02 February/clip.mov", "2025/Diwali/IMG_9921.jpg", "2025/Diwali/IMG_9922.jpg",
          "Scans/old-album-01.png", "favourites.jpg"}},
        {"Media", "Movies and music", "sky",
         {"Movies/Night Train (2019).mkv", "Movies/Monsoon.mp4", "Music/Ragas/Yaman.flac", "Music/Ragas/Bhairavi.flac",
          "Music/Playlists/drive.m3u", "Podcasts/episode-14.mp3"}},
        {"Documents", "Paperwork and scans", "sage",
         {"Taxes/2025/return.pdf", "Taxes/2025/receipts.zip", "IDs/passport-scan.pdf", "Car/service-log.xlsx",
          "notes.md", "resume.docx", "deck.pptx"}},
        {"Backups", "Laptop backups", "lilac", {"laptop/2026-12-01.img", "laptop/2026-12-08.img", "phone/contacts.vcf"}},
    };
    return shares;
}

}  // namespace

// Only adds: a share whose folder has gone stays in the store. It can run at each start, since
// folders already known as shares are passed over.
base::Status syncShares(users::Store& store, const std::string& dataDir) {
    DIR* d = ::opendir(dataDir.c_str());
    if (!d) return base::fail(base::Error::sys("open " + dataDir, errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    // readdir gives no fixed order; sorting makes the order of creation, and with it the tones,
    // repeatable.
    std::sort(names.begin(), names.end());

    // Names are compared in ASCII lower case, so a folder "photos" is taken as the existing share
    // "Photos".
    std::set<std::string> known;
    for (const auto& s : store.Shares()) known.insert(base::toLowerASCII(s.Name));

    size_t created = 0;
    for (const auto& name : names) {
        if (name == "." || name == "..") continue;
        struct stat st{};
        // Links are not followed: a link to a folder is not a share.
        if (::lstat(base::joinPath(dataDir, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Hidden folders stay out. The firmware's names in kSkip must match exactly, case
        // included, unlike the known shares.
        if (name[0] == '.' || kSkip.count(name) || known.count(base::toLowerASCII(name))) continue;
        // The tone follows the number of shares created in this run, so skipped folders use none
        // up. The sixth new share gets amber again.
        users::Share share{.Name = name,
                           .Description = "Shared folder on this NAS",
                           .Tone = kDiscoveredTones[created % kDiscoveredTones.size()]};
        auto r = store.CreateShare(share);
        // One folder the store refuses must not keep the others from being shared, so it is logged
        // and the loop goes on.
        if (r.error) {
            base::logf("skipping share {}: {}", base::quote(name), r.error->message());
            continue;
        }
        ++created;
    }
    return {};
}

// Works in three passes: shares, then the users whose access maps name those shares, then the
// files on disk. The first error ends it and goes back to the caller.
base::Status seedSimHousehold(users::Store& store, const std::string& sharesDir, const std::string& demoPassword) {
    // A store that is already set up is left alone and counts as success, so later simulator
    // starts keep their changes.
    if (!store.NeedsSetup()) return {};
    for (const auto& s : demoShares()) {
        auto r = store.CreateShare({.Name = s.name, .Description = s.description, .Tone = s.tone});
        if (r.error) return base::fail(*r.error);
    }
    struct DemoUser {
        const char* username;
        const char* fullName;
        const char* email;
        const char* role;
        users::AccessMap access;
        int32_t quota;
    };
    // The last number is the quota in GB. The names in the access maps must be spelled as in
    // demoShares.
    const DemoUser demoUsers[] = {
        {"admin", "Owner", "", "admin", {}, 0},
        {"lena", "Lena T.", "lena@pelrin.home", "member", {{"Family", "rw"}, {"Photos", "rw"}, {"Media", "ro"}}, 500},
        {"tomas", "Tomas B.", "tomas@pelrin.home", "member", {{"Family", "rw"}, {"Media", "ro"}}, 250},
        {"guest", "Guest", "", "member", {{"Media", "ro"}}, 10},
    };
    // All the demo users get the same password, the one passed in by the caller.
    for (const auto& u : demoUsers) {
        auto r = store.Create({.Username = u.username,
                               .FullName = u.fullName,
                               .Email = u.email,
                               .Role = u.role,
                               .Password = demoPassword,
                               .Access = u.access,
                               .QuotaGB = u.quota});
        if (r.error) return base::fail(*r.error);
    }
    for (const auto& s : demoShares()) {
        for (const char* rel : s.files) {
            const std::string path = base::joinPath(base::joinPath(sharesDir, s.name), rel);
            // Many entries lie in subfolders, such as "Trips/Kyoto/plan.xlsx", so the parent
            // folders are made before each write.
            if (auto r = base::makeDirs(base::dirName(path), 0755); !r) return r;
            // Each file holds one line of text with its own path, whatever its extension: a demo
            // .jpg is not an image.
            if (auto r = base::writeFile(path, std::string("Pelrin OS simulator demo file: ") + rel + "\n", 0644); !r) return r;
        }
    }
    return {};
}

}  // namespace pelrin::app
