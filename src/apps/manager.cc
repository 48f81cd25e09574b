/*
 * Decides whether an app may be installed, started, stopped, updated or removed, has the runtime
 * do it, and keeps the resulting record. Each of these takes the mutex, looks the app up with get,
 * checks its record and, for an install or a start, the budget, then calls the runtime. The record
 * changes after that call has succeeded, so a failed one leaves the state as it was. saveAndUnlock
 * then takes over the lock and writes the file that NewManager reads at the next start.
 */
#include "apps/manager.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "base/json.h"
#include "base/state_file.h"
#include "base/text.h"

namespace pelrin::apps {

const char* const ErrNotEnoughMemory = "not enough memory";

bool IsNotEnoughMemory(const base::Error& e) {
    return e.kind() == base::ErrorKind::Limit;
}

namespace {

base::Error notInstalled(const App& app) { return base::Error(base::ErrorKind::Conflict, app.Name + " is not installed"); }

}  // namespace

// saver_ is built from the member statePath_, since the parameter has been moved from by then.
// This relies on statePath_ being declared before saver_ in the class.
Manager::Manager(std::shared_ptr<Runtime> rt, std::string statePath, std::string dataDir, std::string sharesDir,
                 MemTotalFunc memTotal)
    : rt_(std::move(rt)),
      statePath_(std::move(statePath)),
      dataDir_(std::move(dataDir)),
      sharesDir_(std::move(sharesDir)),
      memTotal_(std::move(memTotal)),
      saver_(statePath_, 0755) {}

base::Result<std::unique_ptr<Manager>> NewManager(std::shared_ptr<Runtime> rt, std::string statePath,
                                                  std::string dataDir, std::string sharesDir,
                                                  MemTotalFunc memTotal) {
    // std::make_unique cannot reach the private constructor, so this friend function calls new
    // itself.
    std::unique_ptr<Manager> m(
        new Manager(std::move(rt), std::move(statePath), std::move(dataDir), std::move(sharesDir), std::move(memTotal)));
    auto data = base::readFile(m->statePath_);
    if (!data) {
        if (data.error().errnum() == ENOENT) return m;
        return base::fail(data.error());
    }
    try {
        base::Json doc = base::Json::parse(*data);
        // The throw lands in the catch below, so a document of the wrong shape gets the same "apps
        // state: " prefix as one that does not parse.
        if (!doc.is_null() && !doc.is_array()) throw std::runtime_error("not a JSON array");
        for (const base::Json& item : doc) {
            Installed r;
            from_json(item, r);
            // std::move is only a cast here: r.ID is read as the key before the assignment empties
            // r. An ID the catalogue lacks is kept as well. It is written back at each save,
            // though List and the budget pass over it.
            m->state_[r.ID] = std::move(r);
        }
    } catch (const std::exception& e) {
        return base::fail(std::string("apps state: ") + e.what());
    }
    return m;
}

apps::Budget Manager::budgetLocked(const std::string& except) const {
    apps::Budget b;
    // The shift turns bytes into whole MB, rounding down: 2147483648 becomes 2048. Without a
    // memTotal_ function the total is 0, which leaves less than nothing free, and fits then
    // refuses each catalogue app.
    b.TotalMB = (memTotal_ ? memTotal_() : 0) >> 20;
    b.ReserveMB = kReserveMB;
    for (const auto& [id, rec] : state_) {
        if (rec.Status != kStatusRunning || id == except) continue;
        // Charges the catalogue's fixed figure, not live usage. With 2048 MB in total and
        // syncthing (128) and navidrome (96) running, 2048 - 224 - 384 leaves 1440 MB free.
        if (auto app = Find(id)) b.AppsMB += app->MemMB;
    }
    b.FreeMB = b.TotalMB - b.AppsMB - b.ReserveMB;
    return b;
}

base::Status Manager::fits(const App& app) const {
    // The app's own memory is left out, so one already running is not charged twice.
    const apps::Budget b = budgetLocked(app.ID);
    // An exact fit is enough. On a box of 512 MB with nothing running, 128 MB are free: syncthing
    // at 128 is accepted, uptime-kuma at 160 is refused.
    if (b.FreeMB >= app.MemMB) return {};
    return base::fail(base::ErrorKind::Limit, fmt::format(
        "{}: {} needs {} MB, {} MB left after {} MB for the system and {} MB for running apps. Stop an app first",
        ErrNotEnoughMemory, app.Name, app.MemMB, std::max<int64_t>(b.FreeMB, 0), b.ReserveMB, b.AppsMB));
}

base::Result<Manager::Found> Manager::get(const std::string& id) {
    auto app = Find(id);
    if (!app) return base::fail(base::ErrorKind::NotFound, "unknown app " + base::quote(id));
    Found f{std::move(*app), nullptr};
    // unordered_map does not move its elements, so this pointer outlives inserts of other records,
    // but not the erase of its own.
    if (auto it = state_.find(id); it != state_.end()) f.record = &it->second;
    return f;
}

base::Status Manager::saveAndUnlock(std::unique_lock<std::mutex>& lock) {
    std::vector<const Installed*> records;
    records.reserve(state_.size());
    for (const auto& [id, rec] : state_) records.push_back(&rec);
    // The map has no order of its own. Sorting by ID makes equal states render to equal text.
    std::sort(records.begin(), records.end(), [](const Installed* a, const Installed* b) { return a->ID < b->ID; });
    base::Json doc = base::Json::array();
    for (const Installed* r : records) doc.push_back(*r);
    // The pointers in records lead into state_, so rendering has to finish before the unlock. The
    // caller no longer holds the mutex once this function returns and must not touch a record
    // after it.
    const uint64_t ticket = saver_.Stage(base::dumpJSON(doc, 2));
    lock.unlock();
    return saver_.Commit(ticket);
}

std::vector<View> Manager::List() {
    std::lock_guard lock(mu_);
    std::vector<View> out;
    out.reserve(Catalog().size());
    for (const App& app : Catalog()) {
        View v;
        v.App = app;
        if (auto it = state_.find(app.ID); it != state_.end()) {
            v.Installed = it->second;
            if (it->second.Status == kStatusRunning) {
                // An app whose stats cannot be read is shown without them.
                if (auto s = rt_->Stats(app)) v.Stats = *s;
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

apps::Budget Manager::Budget() {
    std::lock_guard lock(mu_);
    return budgetLocked("");
}

Availability Manager::Available() const {
    // Needs no lock, as rt_ is const and set once in the constructor.
    if (const auto* u = dynamic_cast<const Unavailable*>(rt_.get())) return {false, u->Reason};
    return {true, ""};
}

base::Status Manager::Install(const std::string& id) {
    std::unique_lock lock(mu_);
    auto f = get(id);
    if (!f) return base::fail(f.error());
    const App& app = f->app;
    if (f->record) return base::fail(base::ErrorKind::Exists, app.Name + " is already installed");
    if (auto r = fits(app); !r) return r;
    if (auto r = rt_->Install(app, base::joinPath(dataDir_, app.ID), sharesDir_); !r)
        return base::fail(r.error().wrap("install " + app.Name));
    Installed rec;
    rec.ID = app.ID;
    rec.Version = app.Version;
    rec.Status = kStatusRunning;
    rec.InstalledAt = base::Time::now();
    state_[app.ID] = std::move(rec);
    return saveAndUnlock(lock);
}

base::Status Manager::Remove(const std::string& id) {
    std::unique_lock lock(mu_);
    auto f = get(id);
    if (!f) return base::fail(f.error());
    if (!f->record) return base::fail(notInstalled(f->app));
    if (auto r = rt_->Remove(f->app); !r) return r;
    // The data folder stays, for a later install to use again.
    state_.erase(f->app.ID);
    return saveAndUnlock(lock);
}

base::Status Manager::SetRunning(const std::string& id, bool running) {
    std::unique_lock lock(mu_);
    auto f = get(id);
    if (!f) return base::fail(f.error());
    if (!f->record) return base::fail(notInstalled(f->app));
    // A start is checked against the budget; a stop adds no charge and skips the check.
    if (running) {
        if (auto r = fits(f->app); !r) return r;
        if (auto r = rt_->Start(f->app); !r) return r;
    } else {
        if (auto r = rt_->Stop(f->app); !r) return r;
    }
    f->record->Status = running ? kStatusRunning : kStatusStopped;
    return saveAndUnlock(lock);
}

base::Status Manager::Restart(const std::string& id) {
    std::lock_guard lock(mu_);
    auto f = get(id);
    if (!f) return base::fail(f.error());
    // A running app is already charged and its status ends as it began, so a restart asks for no
    // budget and saves nothing.
    if (!f->record || f->record->Status != kStatusRunning) return base::fail(base::ErrorKind::Conflict, f->app.Name + " is not running");
    if (auto r = rt_->Stop(f->app); !r) return r;
    return rt_->Start(f->app);
}

base::Status Manager::Update(const std::string& id) {
    std::unique_lock lock(mu_);
    auto f = get(id);
    if (!f) return base::fail(f.error());
    if (!f->record || f->record->Latest.empty()) return base::fail(base::ErrorKind::Conflict, "no update for " + f->app.Name);
    // The record changes only once the new version runs.
    App next = f->app;
    // The runtime builds the image reference from Version, so setting it on this copy is what
    // makes it fetch Latest.
    next.Version = f->record->Latest;
    if (auto r = rt_->Update(next, base::joinPath(dataDir_, next.ID), sharesDir_, f->record->Status == kStatusRunning);
        !r)
        return r;
    f->record->Version = std::move(f->record->Latest);
    // A moved-from string has no guaranteed content, and an empty Latest is what marks "no update"
    // here and in to_json.
    f->record->Latest.clear();
    return saveAndUnlock(lock);
}

base::Result<std::vector<std::string>> Manager::Logs(const std::string& id, int n) {
    App app;
    {
        std::lock_guard lock(mu_);
        auto f = get(id);
        if (!f) return base::fail(f.error());
        if (!f->record) return base::fail(notInstalled(f->app));
        app = std::move(f->app);
    }
    // app was moved out of the lookup, so nothing used here belongs to state_ and the mutex can be
    // free.
    return rt_->Logs(app, n);
}

base::Status Manager::Seed(const std::vector<Installed>& records) {
    std::unique_lock lock(mu_);
    if (!state_.empty()) return {};
    for (const Installed& r : records) state_[r.ID] = r;
    return saveAndUnlock(lock);
}

}  // namespace pelrin::apps
