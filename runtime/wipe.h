// Clearing memory that held a secret.
#pragma once

#include <cstddef>
#include <cstring>

namespace sealstamp {

// Clears size bytes at buffer in a way that the compiler may not drop as a
// dead store, before the function that owns a secret (a password in any of
// its forms, a key or round keys) returns. memset, then an empty assembly
// statement that the compiler must assume reads the buffer: this needs no
// C library function newer than the oldest glibc the static library is
// offered for (explicit_bzero and its fortified form came with 2.25).
inline void wipe(void* buffer, std::size_t size) {
  std::memset(buffer, 0, size);
  __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

}  // namespace sealstamp
