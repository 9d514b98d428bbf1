/*
 * Prints a report as plain lines or as one JSON object, handing each piece to the sink in output
 * order instead of composing the whole in memory. Variable text that needs escaping passes through
 * one static buffer, so two threads must not print at once. The sink's results are dropped, so
 * printing goes on after a failed write.
 */
#include "report.h"

#include "escape.h"

#include <cstring>
#include <span>

namespace sealstamp {
namespace {

using Escape = Escaped (*)(std::span<const unsigned char>, std::span<char>);

// Sends text escaped by escape, piece by piece through a buffer of its own,
// so that a text of any length goes out whole. A piece may be longer than
// standard output's buffer, which then writes it straight.
void put_escaped(const char* text, Escape escape, ReportSink sink) {
  static char escaped[8192];
  // With less room than one escaped byte needs, a step could take nothing and the loop would never
  // end.
  static_assert(sizeof escaped >= kEscapedPerByte, "each step must take some of the text");
  std::span<const unsigned char> rest(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
  while (!rest.empty()) {
    const Escaped step = escape(rest, std::span<char>(escaped));
    (void)sink(escaped, step.written);
    // Advances by the bytes taken, not those written: escaping can make a piece longer than its
    // source.
    rest = rest.subspan(step.read);
  }
}

void put(const char* text, ReportSink sink) { (void)sink(text, std::strlen(text)); }

void put_json_string(const char* text, ReportSink sink) {
  // Null prints as a bare null, distinct from the empty string's pair of quotes.
  if (text == nullptr) {
    put("null", sink);
    return;
  }
  put("\"", sink);
  put_escaped(text, escape_json, sink);
  put("\"", sink);
}

}  // namespace

void print_report_plain(const Report& report, ReportSink sink) {
  for (int i = 0; i < report.count; ++i) {
    const Finding& finding = report.findings[i];
    put(finding.name, sink);
    put(finding.mend == nullptr ? ": ok: " : ": FAILED: ", sink);
    put_escaped(finding.detail, escape_plain, sink);
    put("\n", sink);
    if (finding.mend != nullptr) {
      put("  to mend: ", sink);
      put(finding.mend, sink);
      put("\n", sink);
    }
  }
  if (report.has_text) {
    put("version text: ", sink);
    put_escaped(report.text, escape_plain, sink);
    put("\n", sink);
  }
}

void print_report_json(const Report& report, bool ok, ReportSink sink) {
  put("{\n  \"directory\": ", sink);
  put_json_string(report.directory, sink);
  // The overall result is the caller's; it is not worked out from the findings.
  put(ok ? ",\n  \"ok\": true,\n  \"checks\": [" : ",\n  \"ok\": false,\n  \"checks\": [", sink);
  for (int i = 0; i < report.count; ++i) {
    const Finding& finding = report.findings[i];
    // The comma leads each finding after the first, so none trails; a count of 0 leaves a valid
    // empty array.
    put(i == 0 ? "\n    {\"name\": " : ",\n    {\"name\": ", sink);
    put_json_string(finding.name, sink);
    put(finding.mend == nullptr ? ", \"ok\": true, \"detail\": " : ", \"ok\": false, \"detail\": ", sink);
    put_json_string(finding.detail, sink);
    put(", \"mend\": ", sink);
    put_json_string(finding.mend, sink);
    put("}", sink);
  }
  put("\n  ],\n  \"version\": ", sink);
  put_json_string(report.has_text ? report.text : nullptr, sink);
  put("\n}\n", sink);
}

}  // namespace sealstamp
