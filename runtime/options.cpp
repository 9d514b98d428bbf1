/*
 * One pass over the arguments fills the caller's Arguments and goes on past a bad one, so later
 * options are still recorded.
 */
#include "options.h"

#include <cstring>

namespace sealstamp {

bool sort_arguments(int argc, const char* const* argv, const Options& options, Arguments& arguments) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" lands here too, and is unknown unless it is listed.
    if (!options_ended && arg[0] == '-') {
      if (std::strcmp(arg, "--") == 0) {
        options_ended = true;
        continue;
      }
      std::size_t k = 0;
      while (k < options.count && std::strcmp(arg, options.words[k]) != 0) {
        ++k;
      }
      if (k == options.count) {
        if (arguments.unknown == nullptr) {
          arguments.unknown = arg;
        }
        continue;
      }
      // The third word sets 4; a repeat changes nothing. Words must not outnumber the bits of
      // unsigned.
      arguments.given |= 1U << k;
    } else if (arguments.operand_count == 2) {
      arguments.too_many = true;
    } else {
      arguments.operands[arguments.operand_count++] = arg;
    }
  }
  return arguments.unknown == nullptr && !arguments.too_many;
}

}  // namespace sealstamp
