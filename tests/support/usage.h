// The usage texts that the programs print, as their pages show them, for
// the tests that compare them byte for byte.
#pragma once

#include <string>

namespace testsupport {

inline const std::string kSealtextUsage =
    "Usage:\n"
    "sealtext 'plain_text'\n"
    "\n"
    "Description:\n"
    "This tool will convert plain text into cipher text.\n"
    "The parameter is plain text, the tool will print cipher text in screen directly.\n"
    "The max length of plain_text is 128.\n";

inline const std::string kStampwriteUsage =
    "Usage:\n"
    "stampwrite [--] TEXT [FILE]\n"
    "\n"
    "Writes the version properties file for TEXT, at most 1024 bytes, to FILE,\n"
    "or to $HALVORINDIR/bin/configuration/.orvek.properties when no FILE is given.\n";

}  // namespace testsupport
