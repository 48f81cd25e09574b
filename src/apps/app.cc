/*
 * Holds the fixed app table and the demo log lines, and maps the app records to and from JSON.
 * Both tables are built on first use and never change afterwards, so a reference into them stays
 * good while the program runs. The to_json functions build on each other: a View starts as its
 * App's object and gains keys, and an App renders its mounts one by one. Reading back exists for
 * Installed alone, the one record here that is stored.
 */
#include "apps/app.h"

#include "base/json_read.h"

#include <stdexcept>

namespace pelrin::apps {

const std::vector<App>& Catalog() {
    // Values follow App's declaration order: after the version come the port, the memory in MB,
    // the icon and the tone. A mount reads share, container path, read-only. Tailscale has port 0
    // and uses the host's network, so RunArgs publishes no port for it.
    static const std::vector<App> catalog = {
        {"syncthing", "Syncthing", "Sync", "Keep folders in sync with phones and laptops, peer to peer.",
         "syncthing/syncthing", "1.29", 8384, 128, "refresh", "ok",
         {{"Photos", "/var/syncthing/Photos", false}, {"", "/var/syncthing/config", false}}, false},
        {"navidrome", "Navidrome", "Media", "Stream your music library to any browser or Subsonic app.",
         "deluan/navidrome", "0.55", 4533, 96, "audio", "amber",
         {{"Media", "/music", true}, {"", "/data", false}}, false},
        {"vaultwarden", "Vaultwarden", "Tools", "Password manager server that works with Bitwarden apps.",
         "vaultwarden/server", "1.34", 8222, 64, "key", "sky", {{"", "/data", false}}, false},
        {"pihole", "Pi-hole", "Network", "Block ads and trackers for every device on your network.",
         "pihole/pihole", "2025.06", 8053, 128, "shield", "idle", {{"", "/etc/pihole", false}}, false},
        {"tailscale", "Tailscale", "Network", "Reach your NAS securely from anywhere, without opening ports.",
         "tailscale/tailscale", "1.84", 0, 64, "link", "idle", {{"", "/var/lib/tailscale", false}}, true},
        {"uptime-kuma", "Uptime Kuma", "Tools", "Watch your websites and devices and get alerts when they go down.",
         "louislam/uptime-kuma", "1.23", 3001, 160, "gauge", "ok", {{"", "/app/data", false}}, false},
    };
    return catalog;
}

std::optional<App> Find(std::string_view id) {
    // The entry is copied, so a caller can alter its own App, as Manager::Update does with
    // Version, and the table keeps its values.
    for (const App& a : Catalog())
        if (a.ID == id) return a;
    return std::nullopt;
}

const std::vector<std::string>& simLogs(std::string_view id) {
    // std::less<> lets find compare the string_view directly, without building a std::string for
    // the lookup.
    static const std::map<std::string, std::vector<std::string>, std::less<>> logs = {
        {"syncthing",
         {"Ready to synchronize \"Photos\" (sendreceive)", "Established secure connection to Lena's phone",
          "Completed initial scan of \"Photos\"", "Folder \"Photos\" is now in sync"}},
        {"navidrome",
         {"Starting Navidrome server", "Scanning music folder /music", "Finished scan: 1,284 tracks, 96 albums",
          "Listening on :4533"}},
        {"vaultwarden",
         {"Starting Vaultwarden", "Rocket has launched from http://0.0.0.0:8222",
          "Login from 192.168.1.23 (Bitwarden iOS)"}},
        {"pihole",
         {"FTL started", "Gravity list updated: 182,340 domains", "Blocked 1,204 of 9,871 queries in the last hour"}},
        {"tailscale",
         {"Logged in as owner@", "Connected to tailnet, exit node off", "Peer laptop-tomas reachable directly"}},
        {"uptime-kuma",
         {"Server started on port 3001", "Monitor \"Router\" is up (2 ms)",
          "Monitor \"Family website\" is up (184 ms)"}},
    };
    // Static because a reference is returned: a plain local vector would be gone before the caller
    // could read it.
    static const std::vector<std::string> none;
    auto it = logs.find(id);
    return it == logs.end() ? none : it->second;
}

void to_json(base::Json& j, const Mount& m) {
    j = base::Json::object();
    j["share"] = m.Share;
    j["path"] = m.Path;
    j["ro"] = m.RO;
}

void to_json(base::Json& j, const App& a) {
    j = base::Json::object();
    j["id"] = a.ID;
    j["name"] = a.Name;
    j["category"] = a.Category;
    j["summary"] = a.Summary;
    j["image"] = a.Image;
    j["version"] = a.Version;
    j["port"] = a.Port;
    j["memMB"] = a.MemMB;
    j["icon"] = a.Icon;
    j["tone"] = a.Tone;
    // Made an array up front, so an app without mounts still gives [] under "mounts".
    base::Json mounts = base::Json::array();
    for (const Mount& m : a.Mounts) mounts.push_back(m);
    j["mounts"] = std::move(mounts);
    if (a.HostNet) j["hostNet"] = true;
}

void to_json(base::Json& j, const Installed& r) {
    j = base::Json::object();
    j["id"] = r.ID;
    j["version"] = r.Version;
    j["status"] = r.Status;
    j["installedAt"] = base::formatRFC3339(r.InstalledAt);
    if (!r.Latest.empty()) j["latest"] = r.Latest;
}

void to_json(base::Json& j, const Stats& s) {
    j = base::Json::object();
    j["cpu"] = s.CPU;
    j["memMB"] = s.MemMB;
}

void to_json(base::Json& j, const View& v) {
    // Must come first: the App overload replaces j with a new object, so a key set before this
    // call would be lost.
    to_json(j, v.App);
    if (v.Installed) j["installed"] = *v.Installed;
    if (v.Stats) j["stats"] = *v.Stats;
}

void to_json(base::Json& j, const Budget& b) {
    j = base::Json::object();
    j["totalMB"] = b.TotalMB;
    j["reserveMB"] = b.ReserveMB;
    j["appsMB"] = b.AppsMB;
    j["freeMB"] = b.FreeMB;
}


// An empty Latest is left out by to_json, and an absent member leaves r as it was, so a fresh
// record reads back with Latest empty again.
void from_json(const base::Json& j, Installed& r) {
    base::JsonReader in(j, "installed app");
    in.get("id", r.ID);
    in.get("version", r.Version);
    in.get("status", r.Status);
    in.get("installedAt", r.InstalledAt);
    in.get("latest", r.Latest);
    in.check();
}

}  // namespace pelrin::apps
