#pragma once
// Identifiers from the kernel's cryptographic random source (getrandom).

#include <cstddef>
#include <string>

namespace pelrin::base {

// n random bytes written as 2n lower-case hexadecimal digits.
std::string randomHex(size_t bytes);
// Fills buf with random bytes; aborts the process if the kernel cannot
// provide them (there is no safe way to go on without randomness).
void randomBytes(void* buf, size_t n);

}  // namespace pelrin::base
