#pragma once
// The system's random source (OpenSSL's DRBG seeded from the kernel).
#include <cstddef>
#include <string>

namespace tarnel::random {

// Fills buf with n random bytes; aborts the process if the source fails,
// since nothing secure can go on without it.
void fill(void* buf, std::size_t n);
// n random bytes as lower-case hex (2n characters).
std::string hex(std::size_t n);

}  // namespace tarnel::random
