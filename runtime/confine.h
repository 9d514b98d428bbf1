// Least privilege: a program of ours opens what it needs first, then
// confines itself, before it reads anything that another account may have
// written. From then on, for the rest of its life:
//   - it gains no privilege (PR_SET_NO_NEW_PRIVS): no set-user-ID program,
//     were it to start one, would run with more rights than it has;
//   - a seccomp filter sorts every system call into one of three kinds
//     (confine_policy.h has the tables): what any C library or preload
//     does to the process itself is allowed; a call that the filter has no
//     name for fails with ENOSYS, and a look at a path with EACCES, as the
//     C library expects of an older kernel or a denied path; what could
//     reach beyond the process ends the program with status 2 and a
//     message that names the call's number;
//   - where the kernel has Landlock (5.13 and newer), no file is reached
//     but what the profile names (stampwrite's directory; nothing for the
//     others); with a newer kernel, TCP, abstract sockets and signals to
//     other processes are shut too.
// Each layer applies where the kernel has it; where it has none, the
// program runs without that layer, and never fails for the lack of one.
#pragma once

namespace sealstamp {

enum class Profile {
  kSealtext,    // seals what it was given; opens no file
  kStampview,   // reads the files it opened before
  kStampcheck,  // reads the files it opened before
  kStampwrite,  // writes its new file, and names it in the target's directory
};

// What a profile may still reach once confined, as descriptors opened
// before: -1 for none.
struct Reach {
  // stampwrite: the target's directory, opened as a path; the only one in
  // which names are made, renamed and removed.
  int directory = -1;
  // stampwrite: the new file; the only one whose owner, mode and extended
  // attributes may change. No descriptor can be duplicated onto it.
  int file = -1;
  // stampwrite: the directory in which it made the target's directory, or
  // the one above that, opened as a path; beneath it, it may remove an
  // empty directory again, once a replacement in one that it made failed.
  int made = -1;
};

// The layers that took effect, as bits.
inline constexpr unsigned kNoNewPrivileges = 1U;
inline constexpr unsigned kCallFilter = 2U;
inline constexpr unsigned kFileRules = 4U;

// Confines the process as profile says; name is the program's, for the
// message about a refused call. Returns the layers that took effect.
//
// Does nothing in a build whose own machinery needs more (sanitizers, whose
// runtimes report through calls of their own; coverage, whose counts are
// written at the exit) nor under valgrind, whose core makes its own calls
// through the same filter: there the program runs unconfined.
unsigned confine(Profile profile, const char* name, Reach reach = {});

// confine without the exceptions above, for the tests of the profiles.
unsigned confine_now(Profile profile, const char* name, Reach reach = {});

// Sets what runs when a refused call is about to end the program, before
// its message: the prompt puts the terminal's settings back. nullptr for
// nothing. It must be safe to run in a signal handler.
void on_refused_call(void (*cleanup)());

}  // namespace sealstamp
