// stampcheck's report: the checks that were made, in order, each with what
// it found and, when it failed, what would mend it; then the version text
// when every check passed. It is printed as lines for a terminal or as one
// JSON object, with every text from outside escaped for its reader.
#pragma once

#include "diagnosis.h"

#include <cstddef>

namespace sealstamp {

struct Finding {
  const char* name;
  const char* mend;  // null when the check passed
  char detail[kStampDetailSize];
};

// Static storage: a detail may hold two paths. The directory is kept as
// given, whatever its length, and printed from there.
struct Report {
  const char* directory;  // as given; null when none was
  int count;
  Finding findings[kStampCheckCount];
  bool has_text;
  char text[STAMP_BODY_SIZE + 1];
};

// Where a report goes, a piece at a time; false once a write has failed.
using ReportSink = bool (*)(const char* data, std::size_t size);

// One line for each check: "NAME: ok: DETAIL" or "NAME: FAILED: DETAIL"
// and "  to mend: MEND"; then "version text: TEXT". No raw control byte,
// C1 control or bidirectional or invisible character is printed: a damaged
// or hostile text, or a directory's name, cannot drive the terminal.
void print_report_plain(const Report& report, ReportSink sink);

// The report as one JSON object: directory, ok, checks (name, ok, detail,
// mend), version. Every string is valid JSON whatever its bytes and length.
void print_report_json(const Report& report, bool ok, ReportSink sink);

}  // namespace sealstamp
