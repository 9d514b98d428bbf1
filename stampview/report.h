// stampcheck's report: the checks that were made, in order, each with what
// it found and, when it failed, what would mend it; then the version text
// when every check passed. It is printed as lines for a terminal or as one
// JSON object, with every text from outside escaped for its reader.
#pragma once

#include "diagnosis.h"
#include "text.h"

#include <cstddef>
#include <span>

namespace sealstamp {

struct Finding {
  const char* name;
  const char* mend;    // null when the check passed
  const char* detail;  // in the report's details
};

// Static storage: a detail may hold two paths. The directory is kept as
// given, whatever its length, and printed from there.
//
// The details are kept one after another, each taking only its own length:
// a run writes a page or two of them, not a page for each check, and on a
// virtual machine a page first written costs some 15 us, about 1% of a run.
struct Report {
  const char* directory;  // as given; null when none was
  int count;
  Finding findings[kStampCheckCount];
  bool has_text;
  char text[STAMP_BODY_SIZE + 1];
  std::size_t details_used;
  char details[kStampCheckCount * kStampDetailSize];
};

// The room for the next finding's detail, after the details kept so far:
// each of the findings before it kept at most kStampDetailSize bytes, so
// the room fits for each of the kStampCheckCount findings.
inline std::span<char> next_detail(Report& report) {
  return std::span<char>(report.details).subspan(report.details_used, kStampDetailSize);
}

// Adds the next finding, with detail, composed in next_detail's room.
inline void add_finding(Report& report, const char* name, const char* mend, const Text& detail) {
  Finding& finding = report.findings[report.count++];
  finding.name = name;
  finding.mend = mend;
  finding.detail = detail.c_str();
  report.details_used += detail.size() + 1;
}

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
