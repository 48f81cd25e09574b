/*
 * Draws bytes from getrandom and spells them as hexadecimal text.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace pelrin::base {

void randomBytes(void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        // The call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on until n reaches zero.
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
}

std::string randomHex(size_t bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::vector<unsigned char> raw(bytes);
    randomBytes(raw.data(), raw.size());
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : raw) {
        // High half first: 0xaf becomes "af".
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace pelrin::base
