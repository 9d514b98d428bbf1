// Clearing memory that held a secret.
#pragma once

#include "placement.h"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace sealstamp {

#if defined(__x86_64__)
namespace wipe_detail {

// What the processor and the system offer for clearing, found once a run
// and kept in a plain static of each file that wipes: cpuid traps to the
// hypervisor on a virtual machine, some thousands of times the cost of the
// clearing itself, so it is asked once, on the first wipe, not on every
// call. There is no entry point where the library could ask at start
// without a static constructor; constant initialisation needs no guard,
// and threads that race on the first wipe all store the same value.
constexpr unsigned kKnown = 1U;
constexpr unsigned kAvx = 2U;      // vzeroall clears xmm0-15 and their upper halves
constexpr unsigned kAvx512 = 4U;   // zmm16-31 are saved by the system
SEALSTAMP_SMALL_STATE static constinit unsigned vector_features = 0;

inline unsigned find_vector_features() {
  unsigned a = 0;
  unsigned b = 0;
  unsigned c = 0;
  unsigned d = 0;
  unsigned state = 0;  // what XCR0 says the system saves: 6 AVX, 0xe0 AVX-512
  if (__get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_OSXSAVE) != 0) {
    unsigned high = 0;
    __asm__ __volatile__("xgetbv" : "=a"(state), "=d"(high) : "c"(0));
  }
  unsigned features = kKnown;
  features |= (c & bit_AVX) != 0 && (state & 6U) == 6U ? kAvx : 0U;
  if ((state & 0xe6U) == 0xe6U && __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX512F) != 0) {
    features |= kAvx512;
  }
  return features;
}

inline unsigned vector_features_once() {
  unsigned features = __atomic_load_n(&vector_features, __ATOMIC_RELAXED);
  if (features == 0) {
    features = find_vector_features();
    __atomic_store_n(&vector_features, features, __ATOMIC_RELAXED);
  }
  return features;
}

}  // namespace wipe_detail
#endif

// Clears the vector registers that the C library's copy and compare
// routines, and the compiler's own copies, pass data through: a secret
// left in one would be saved to the stack by the next lazy binding of a
// function, and into a core file's register notes. x86-64: xmm0-15, their
// upper halves where the system keeps AVX state, and zmm16-31 where it
// keeps AVX-512 state; aarch64: v0-v7 and v16-v31, which a call may
// clobber (v8-v15 hold the caller's values, and are left alone).
inline void clear_vector_registers() {
#if defined(__x86_64__)
  const unsigned features = wipe_detail::vector_features_once();
  if ((features & wipe_detail::kAvx) != 0) {
    __asm__ __volatile__("vzeroall" : : : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                         "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  } else {  // GCOVR_EXCL_START: every machine that runs the tests has AVX
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
        "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15"
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
          "xmm13", "xmm14", "xmm15");
  }  // GCOVR_EXCL_STOP
  if ((features & wipe_detail::kAvx512) != 0) {
    // zmm16-31. A build with AVX-512 may keep values of its own there, so
    // the compiler is told of them; without it, it knows no such register
    // and never uses one.
    __asm__ __volatile__(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
            : "memory"
#ifdef __AVX512F__
            ,
              "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26",
              "xmm27", "xmm28", "xmm29", "xmm30", "xmm31"
#endif
    );
  }
#elif defined(__aarch64__)
  __asm__ __volatile__(
      "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
      "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
      "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
      "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
      "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
      "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0"
      :
      :
      : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24",
        "v25", "v26", "v27", "v28", "v29", "v30", "v31");
#endif
}

// Clears size bytes at buffer in a way that the compiler may not drop as a
// dead store, before the function that owns a secret (a password in any of
// its forms, a key or round keys) returns: memset, then an empty assembly
// statement that the compiler must take to read the buffer. This needs no
// C library function newer than the oldest glibc the static library is
// offered for (explicit_bzero and its fortified form came with 2.25). The
// vector registers that may still hold a copy are cleared too.
inline void wipe(void* buffer, std::size_t size) {
  std::memset(buffer, 0, size);
  __asm__ __volatile__("" : : "r"(buffer) : "memory");
  clear_vector_registers();
}

// Clears the stack below the caller's frame, where the functions that it
// has called left their locals: libsodium's functions do not wipe every
// copy of a key or a text that they make on the stack (the state of a
// keyed BLAKE2b, ChaCha20's last partial block). Called after them from the
// same frame, this function's frame lies where theirs lay; theirs take
// less than a kilobyte. It is static: the library that it is compiled into
// adds no symbol of its own.
constexpr std::size_t kStackWipeSize = 4096;
[[gnu::noinline]] static inline void wipe_stack_below() {
  unsigned char area[kStackWipeSize];
  wipe(area, sizeof area);
}

}  // namespace sealstamp
