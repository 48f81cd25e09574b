/*
 * Writes a timestamped line straight to the standard error descriptor, with no buffer or lock of
 * its own.
 */
#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace pelrin::base {

void logLine(std::string_view text) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    char prefix[32];
    size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line(prefix, n);
    line.append(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    // One write per line keeps lines from different threads whole.
    const char* p = line.data();
    size_t left = line.size();
    // A short write resumes at the first unsent byte; an error drops the rest of the line.
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w <= 0) break;
        p += w;
        left -= static_cast<size_t>(w);
    }
}

}  // namespace pelrin::base
