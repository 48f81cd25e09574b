#pragma once
// The trash keeper: once an hour, for the life of the process, removes from
// every share's trash what was deleted more than 30 days ago.

#include <stop_token>

#include "files/fs.h"
#include "users/store.h"

namespace pelrin::app {

// Purges once, now: items deleted before the clock's time less 30 days.
void PurgeTrashes(const files::FS& fs, const users::Store& store, base::Time now);
// Purges at start and every hour until stop is requested.
void TrashLoop(const files::FS& fs, const users::Store& store, std::stop_token stop);

}  // namespace pelrin::app
