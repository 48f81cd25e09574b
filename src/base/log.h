#pragma once
// The process-wide logger: one line per event on standard error, prefixed
// with the local date and time ("2006/01/02 15:04:05 "). No levels.
// Never log a password, hash or token.

#include <string_view>

#include <fmt/format.h>

namespace pelrin::base {

void logLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace pelrin::base
