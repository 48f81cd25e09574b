#pragma once
// The simulator's demo apps and backups, handed to managers that are still empty.

#include "apps/manager.h"
#include "backup/job.h"
#include "base/error.h"
#include "base/time.h"

namespace pelrin::app {

// The three demo apps (installed one to three months before now).
std::vector<apps::Installed> demoApps(base::Time now);

// The three demo backup jobs and their nine runs, seeded at now.
struct DemoBackups {
    std::vector<backup::Job> jobs;
    std::vector<backup::Run> runs;
};
DemoBackups demoBackups(base::Time now);

// Calendar arithmetic in UTC: the same time of day, months earlier (the day
// clamped to the month's length).
base::Time monthsBefore(base::Time t, int months);

}  // namespace pelrin::app
