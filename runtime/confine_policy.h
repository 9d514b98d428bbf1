// The confinement's call policy as data: one table of rules for each
// profile, the filter compiled from it, and a listing of it, for the tests
// that run the filter on made-up calls and compare the listing with the
// one kept in the documentation. The programs use confine.h alone.
#pragma once

#include "confine.h"

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace sealstamp::policy {

// What a call gets.
enum class Kind : std::uint8_t {
  kAllow,       // it runs
  kNoSuchCall,  // it fails with ENOSYS, as on a kernel without it
  kDenied,      // it fails with EACCES, as a path that may not be looked at
  kTrap,        // it does not run: the message, then status 2
};

// When a rule applies, tested on the low 32 bits of one argument, which is
// all that the kernel reads of an int, a flag word or a request number.
enum class Check : std::uint8_t {
  kAny,          // always
  kOneOf,        // the argument is one of values
  kHasNone,      // the argument has none of the bits of values[0]
  kHasAny,       // the argument has one of the bits of values[0]
  kIsProcess,    // the argument is this process's ID
  kIsDirectory,  // the argument is Reach::directory
  kIsFile,       // the argument is Reach::file
  kIsMade,       // the argument is Reach::made
};

// One rule: when the call's number is number and the check holds, the call
// gets kind; otherwise the next rule for the same number decides, and
// after the last one the default: kNoSuchCall above kNewestNamedCall,
// kTrap below it.
struct Rule {
  const char* name;
  long number;  // kMissing where this architecture has no such call
  Kind kind;
  Check check = Check::kAny;
  std::uint8_t argument = 0;
  std::span<const std::uint32_t> values = {};
};

inline constexpr long kMissing = -1;

// The newest call that the tables know of (set_mempolicy_home_node, Linux
// 5.17, the same number on every architecture since 424): a newer one is
// answered as a kernel without it would answer.
inline constexpr long kNewestNamedCall = 450;

// The most instructions a filter takes: a jump of classic BPF reaches 255.
inline constexpr std::size_t kMaxFilterSize = 256;

// The rules of a profile, in the order the filter tests them.
std::span<const Rule> rules(Profile profile);

// The filter of profile, with this process's ID and reach filled in, in
// code; returns its length, or 0 on an architecture that has no filter.
std::size_t filter(Profile profile, std::uint32_t process, Reach reach, sock_filter (&code)[kMaxFilterSize]);

// The kind of a rule's name, and of a check, as the listing writes them.
const char* kind_name(Kind kind);
const char* check_name(Check check);

}  // namespace sealstamp::policy
