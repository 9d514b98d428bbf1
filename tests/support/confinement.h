// What confinement the programs of this build get on this machine, for the
// tests that look at it or that depend on it.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// A build with sanitizers or coverage leaves its programs unconfined.
#if defined(SEALSTAMP_UNCONFINED) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kConfinedBuild = false;
#else
inline constexpr bool kConfinedBuild = true;
#endif

// The layers (confine.h's bits) that a child that confines itself gets
// from this kernel, or from the emulator that runs it.
unsigned kernel_layers();

// The layers that the programs of this build take here: none in an
// unconfined build, else the kernel's.
unsigned program_layers();

// A field of /proc/PID/status, such as "Seccomp", without its name; empty
// when there is none.
std::string status_field(pid_t pid, const std::string& field);

}  // namespace testsupport
