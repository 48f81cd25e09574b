#pragma once
// The app manager: which catalogue apps are installed and running, kept in
// apps.json, and the memory budget that guards the box.
//
// One mutex guards the installed-app state. Every operation except Logs
// holds it for its whole length, runtime calls included, so a slow image
// download holds back every other app request until it ends; Logs holds
// it only for the lookup. The write of apps.json is the exception: the
// state is rendered under the mutex and written after it is let go, in
// the order of the changes. Records that leave the manager are copies.
//
// Refusals are messages written for the owner ("unknown app %q", "%s is
// already installed", "%s is not installed", "%s is not running", "no
// update for %s", the budget message); runtime errors pass through
// unchanged except for installs, which read "install <Name>: <error>".
// When the runtime call succeeded but apps.json could not be written, the
// save error is returned and the in-memory state already shows the change.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/app.h"
#include "apps/runtime.h"
#include "base/error.h"
#include "base/state_saver.h"

namespace pelrin::apps {

// The budget refusal's leading text, "not enough memory".
extern const char* const ErrNotEnoughMemory;
// Whether e is a refusal for want of memory or room (the manager's budget
// refusal is the one of kind Limit it makes itself).
bool IsNotEnoughMemory(const base::Error& e);

// Memory kept back for the system, in MB.
inline constexpr int64_t kReserveMB = 384;

struct Availability {
    bool Available = true;
    std::string Reason;  // the Unavailable runtime's reason; empty when available
};

class Manager;

// Total memory of the box in bytes.
using MemTotalFunc = std::function<int64_t()>;

// Restores the state from statePath: a missing file starts empty, any other
// read error is returned as it is, a document that is not an array of
// records gives "apps state: <decoder's message>". A later record with the
// same ID replaces an earlier one.
base::Result<std::unique_ptr<Manager>> NewManager(std::shared_ptr<Runtime> rt, std::string statePath,
                                                  std::string dataDir, std::string sharesDir,
                                                  MemTotalFunc memTotal);

class Manager {
public:
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // One row per catalogue app, in catalogue order; live stats for each
    // running app whose runtime could report them.
    std::vector<View> List();
    apps::Budget Budget();
    // False exactly when the runtime is the Unavailable one.
    Availability Available() const;

    base::Status Install(const std::string& id);
    base::Status Remove(const std::string& id);
    base::Status SetRunning(const std::string& id, bool running);
    base::Status Restart(const std::string& id);
    // Has the runtime replace the container with one of the record's Latest
    // version; the record takes that version only once the new one runs.
    base::Status Update(const std::string& id);
    base::Result<std::vector<std::string>> Logs(const std::string& id, int n);
    // Fills an empty manager with copies of records and saves; a manager
    // that holds any record is left as it is (success).
    base::Status Seed(const std::vector<Installed>& records);

    const std::string& StatePath() const { return statePath_; }
    // Each app keeps its data in DataDir()/<ID>.
    const std::string& DataDir() const { return dataDir_; }
    const std::string& SharesDir() const { return sharesDir_; }
    const std::shared_ptr<Runtime>& RT() const { return rt_; }

private:
    friend base::Result<std::unique_ptr<Manager>> NewManager(std::shared_ptr<Runtime>, std::string, std::string,
                                                             std::string, MemTotalFunc);
    Manager(std::shared_ptr<Runtime> rt, std::string statePath, std::string dataDir, std::string sharesDir,
            MemTotalFunc memTotal);

    // The catalogue entry and, when installed, a pointer to its record
    // (valid while mu_ is held). An ID outside the catalogue is refused here,
    // before any runtime is asked.
    struct Found {
        App app;
        Installed* record = nullptr;
    };

    // The budget with the app except left out of the running sum.
    apps::Budget budgetLocked(const std::string& except) const;
    base::Status fits(const App& app) const;  // mu_ held
    base::Result<Found> get(const std::string& id);  // mu_ held
    // Renders the state under mu_, lets go of it, then writes it: readers
    // never wait for the disk, and saves follow the order of the changes.
    base::Status saveAndUnlock(std::unique_lock<std::mutex>& lock);

    const std::shared_ptr<Runtime> rt_;
    const std::string statePath_;
    const std::string dataDir_;
    const std::string sharesDir_;
    const MemTotalFunc memTotal_;
    base::StateSaver saver_;

    mutable std::mutex mu_;
    std::unordered_map<std::string, Installed> state_;
};

}  // namespace pelrin::apps
