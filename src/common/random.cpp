/*
 * Draws bytes from OpenSSL's random generator and kills the process on failure, so callers never
 * get a buffer that was not filled.
 */
#include "common/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tarnel::random {

void fill(void* buf, std::size_t n) {
  // A zero-length request returns without calling OpenSSL.
  if (n == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    std::fputs("tarnel: the system random source failed\n", stderr);
    std::abort();
  }
}

std::string hex(std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::vector<unsigned char> b(n);
  fill(b.data(), n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : b) {
    // The high nibble goes first, so byte 0xA7 becomes "a7".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace tarnel::random
