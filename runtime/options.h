// Sorting a command line into options and operands, for the programs that
// take options among their operands (stampwrite, stampcheck).
#pragma once

#include <cstddef>

namespace sealstamp {

// The options a program knows: each is a whole word, such as "--json".
struct Options {
  const char* const* words;
  std::size_t count;
};

// What the arguments held: which options (a bit for each, by its index in
// Options::words), and the operands, in order.
struct Arguments {
  unsigned given = 0;
  const char* operands[2] = {};
  int operand_count = 0;
  const char* unknown = nullptr;  // the first argument that is no option
  bool too_many = false;          // more operands than operands[] holds
};

// Sorts argv[1..argc): before a "--", an argument that starts with "-" is
// an option, and must be exactly one of the words, not a prefix of one nor
// a word with more after it; every other argument, and every one after
// "--", is an operand. Returns false when an argument is no option
// (unknown is then set) or there are more than two operands (too_many).
bool sort_arguments(int argc, const char* const* argv, const Options& options, Arguments& arguments);

}  // namespace sealstamp
