// Clearing memory that held a secret.
#pragma once

#include <cstddef>
#include <cstring>

namespace sealstamp {

// Clears size bytes at buffer in a way that the compiler may not drop as a
// dead store, before the function that owns a secret (a password in any of
// its forms, a key or round keys) returns.
inline void wipe(void* buffer, std::size_t size) { explicit_bzero(buffer, size); }

}  // namespace sealstamp
