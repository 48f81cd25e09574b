// The dashboard's status and the power actions.

#include <dirent.h>

#include <chrono>
#include <thread>

#include "api/reply.h"
#include "api/server.h"
#include "base/log.h"
#include "base/runner.h"
#include "base/state_file.h"
#include "base/text.h"

namespace pelrin::api {
namespace {

using namespace std::chrono_literals;

// A row of the service list. unit is the systemd name and also the "id" sent to the console;
// processes are the names looked for when Platform is set, and one running is enough.
struct ServiceDef {
    const char* unit;
    const char* label;
    std::vector<const char*> processes;
};

// Names in processes are compared with /proc comm values, which Linux cuts to 15 characters. A
// longer name added here would have to be written in its cut form to match.
const std::vector<ServiceDef>& serviceTable() {
    static const std::vector<ServiceDef> table = {
        {"smbd", "SMB file sharing", {"smbd"}},
        {"nfs-server", "NFS", {"nfsd", "rpc.mountd"}},
        {"avahi-daemon", "Network discovery", {"avahi-daemon"}},
        {"ssh", "SSH", {"sshd", "dropbear"}},
        {"pelrin-snapshots.timer", "Snapshots", {}},
    };
    return table;
}

// Doubles as the list of accepted actions: handlePower refuses whatever gets nullptr here, so a
// new action needs a message before it can reach the power script.
const char* powerMessage(std::string_view action) {
    if (action == "restart") return "Restarting. Pelrin is back in about 5 minutes.";
    if (action == "shutdown") return "Shutting down. The NAS switches off in about 3 minutes.";
    if (action == "mycloud") return "Returning to My Cloud OS. It is back in about 3 minutes.";
    return nullptr;
}

}  // namespace

std::optional<base::Error> Server::defaultPowerHook(const std::string& action) {
    if (auto r = base::startDetached({"/usr/lib/pelrin/power", action}); !r) return r.error();
    return std::nullopt;
}

// An unreadable folder gives an empty set, which services() shows as every listed process being
// inactive.
std::set<std::string> processNames(const std::string& procDir) {
    std::set<std::string> names;
    DIR* d = ::opendir(procDir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        // Process folders are named by their number; entries such as "self" or "meminfo" are
        // skipped.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        auto comm = base::readFile(procDir + "/" + e->d_name + "/comm");
        // A process may exit between the listing and the read, so a missing comm file is passed
        // over. Trimming removes the newline that ends it, which would otherwise defeat the name
        // comparison.
        if (comm) names.insert(std::string(base::trimSpace(*comm)));
    }
    ::closedir(d);
    return names;
}

// Has three sources of state: fixed values when Sim is set, running processes when Platform is
// set, and systemctl otherwise. Sim wins over Platform.
base::Json Server::services() {
    base::Json rows = base::Json::array();
    std::set<std::string> running;
    // One scan of the process folder serves all rows.
    if (!Sim && !Platform.empty()) running = processNames(ProcDir);
    for (const auto& s : serviceTable()) {
        std::string state;
        if (Sim) {
            state = std::string_view(s.unit) == "nfs-server" ? "inactive" : "active";
        } else if (!Platform.empty()) {
            if (s.processes.empty()) continue;  // no snapshot timer on the stock system
            // Any one process flips this to active: "ssh" is active with only dropbear running.
            state = "inactive";
            for (const char* p : s.processes)
                if (running.count(p)) state = "active";
        } else {
            // is-active prints the state word on standard output whatever
            // its exit status; what it says on standard error (no systemd to
            // ask, a unit changed on disk) is no state.
            state = base::run(5s, {"systemctl", "is-active", s.unit}).out;
            // No output at all, for example when the command could not run, still yields a word
            // for the row.
            if (state.empty()) state = "unknown";
        }
        base::Json row;
        row["id"] = s.unit;
        row["label"] = s.label;
        row["state"] = state;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Gathers all readings first and builds the reply afterwards. The share list depends on the user
// asking, and the disks appear only for the admin role.
void Server::handleSystem(http::ResponseWriter& w, http::Request&, const users::User& u) {
    // The probe is asked once each, in this order: the rates depend on the
    // time between calls.
    auto [memUsed, memTotal] = Probe->MemUsed();
    auto [netRx, netTx] = Probe->NetRates();
    auto volume = Probe->Volume(DataPath).first;
    auto raid = Probe->RAID().first;
    auto model = Probe->Model();
    base::Json shares = visibleShares(u, false);
    std::string hostname = Probe->Hostname();
    std::string ip = lanIP();
    auto uptime = Probe->Uptime();
    double cpu = Probe->CPULoad();
    auto temps = Probe->Temperatures();
    base::Json svc = services();

    base::Json j;
    j["cpu"] = cpu;
    if (u.Role == "admin") {
        // Starting from an explicit empty array makes a box without disks answer [] instead of
        // null. "raid" and "temps" below are prepared the same way.
        j["disks"] = base::Json::array();
        for (const auto& d : Probe->Disks()) j["disks"].push_back(d);
    }
    j["hostname"] = hostname;
    j["ip"] = ip;
    j["memTotal"] = memTotal;
    j["memUsed"] = memUsed;
    j["model"] = model.Value;
    j["netRx"] = netRx;
    j["netTx"] = netTx;
    j["raid"] = base::Json::array();
    for (const auto& a : raid) j["raid"].push_back(a);
    j["services"] = std::move(svc);
    j["shares"] = std::move(shares);
    j["sim"] = Sim;
    j["temps"] = base::Json::object();
    for (const auto& [k, v] : temps) j["temps"][k] = v;
    // The cast drops the fraction: 90.7 seconds is sent as 90.
    j["uptimeSec"] = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
    j["version"] = Version;
    j["volume"] = volume;
    writeJSON(w, 200, j);
}

// Checks run from platform to body to action, and nothing is logged or started until all pass. The
// 202 status says the action was accepted, not that it is done.
void Server::handlePower(http::ResponseWriter& w, http::Request& req, const users::User& u) {
    if (Platform != "kexec")
        return writeErr(w, 409, "restart and shut down are only available when Pelrin runs on its own kernel");
    auto body = readJSON(req);
    if (!body) return writeErr(w, 400, body.error());
    std::string action;
    Members m(*body);
    m.get("action", action);
    if (auto st = m.status(); !st) return writeErr(w, 400, st.error());
    const char* message = powerMessage(action);
    if (!message) return writeErr(w, 400, "unknown action");
    base::logf("power: {} requested by {}", action, u.Username);
    base::Json j;
    j["message"] = message;
    writeJSON(w, 202, j);
    // The reply goes out first; the script starts a second later.
    std::thread([hook = PowerHook, delay = PowerDelay, action] {
        // The detached thread outlives this request, so it works on its own copies of the hook,
        // the delay and the action and touches neither the server nor the request.
        std::this_thread::sleep_for(delay);
        // The client has already had its reply, so a failure can only go to the log.
        if (auto err = hook(action)) base::logf("power: {} failed: {}", action, err->message());
    }).detach();
}

}  // namespace pelrin::api
