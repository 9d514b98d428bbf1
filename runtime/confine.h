// Least privilege: a program of ours confines itself once it has read its
// command line and opened what it needs, before it reads anything that
// another account may have written. From then on, for the rest of its life:
//   - it gains no privilege (PR_SET_NO_NEW_PRIVS): no set-user-ID program,
//     were it to start one, would run with more rights than it has;
//   - a seccomp filter lets through only the system calls of its profile,
//     some of them only with the arguments it uses; any other call ends the
//     program with status 2 and a message that names the call's number;
//   - where the kernel has Landlock (5.13 and newer), files are reached
//     only beneath one directory tree, and only as the profile says;
//     with a newer kernel, TCP, abstract sockets and signals to other
//     processes are shut too.
// Each layer applies where the kernel has it; where it has none, the
// program runs without that layer, and never fails for the lack of one.
#pragma once

namespace sealstamp {

enum class Profile {
  kSealtext,    // seals what it was given; opens no file at all
  kStampview,   // reads the installation tree
  kStampcheck,  // reads the installation tree
  kStampwrite,  // creates, writes and renames in the target's directory
};

// The layers that took effect, as bits.
inline constexpr unsigned kNoNewPrivileges = 1U;
inline constexpr unsigned kCallFilter = 2U;
inline constexpr unsigned kFileRules = 4U;

// Confines the process as profile says. tree names the directory that the
// profile may reach files beneath (nullptr for none); it is opened here as a
// path only, before anything beneath it is read. name is the program's, for
// the message about a refused call. Returns the layers that took effect.
//
// Does nothing in a build whose own machinery needs more (sanitizers, whose
// runtimes report through calls of their own; coverage, whose counts are
// written at the exit) nor under valgrind, whose core makes its own calls
// through the same filter: there the program runs unconfined.
unsigned confine(Profile profile, const char* name, const char* tree);

// confine without the exceptions above, for the tests of the profiles.
unsigned confine_now(Profile profile, const char* name, const char* tree);

// Sets what runs when a refused call is about to end the program, before
// its message: the prompt puts the terminal's settings back. nullptr for
// nothing. It must be safe to run in a signal handler.
void on_refused_call(void (*cleanup)());

}  // namespace sealstamp
