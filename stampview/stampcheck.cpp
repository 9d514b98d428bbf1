// stampcheck: says why stampview would or would not print a version text.
// It makes stampview's checks, in stampview's order, through the same
// reader (stamp_file.h), and stops at the first that fails. The findings are
// gathered into a report first, then printed: one line for each check that
// was made, with what would mend a failure, or with --json one JSON object
// for programs. It changes nothing on disk.

#include "confine.h"
#include "options.h"
#include "diagnosis.h"
#include "report.h"
#include "stamp_file.h"
#include "signals.h"
#include "streams.h"
#include "text.h"
#include "verencrypt.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace sealstamp {
namespace {

constexpr const char* kName = "stampcheck";

constexpr char kUsage[] =
    "Usage:\n"
    "stampcheck [--json] [--] [DIR]\n"
    "\n"
    "Checks the installation in DIR, or in $HALVORINDIR when no DIR is given,\n"
    "as stampview does, and says which check fails and how to mend it.\n";

int usage() {
  say({kUsage});
  return 1;
}

// Standard output could not be written: status 2, as for any failed check.
int finish(const char* what) { return out_finish(kName, what, 2); }

int help() {
  (void)out(kUsage);
  (void)out("\nThe checks, in order:\n");
  for (const StampCheckDescription& row : kStampCheckDescriptions) {
    // The names are padded to one column.
    constexpr char kSpaces[] = "                        ";
    const std::size_t name = std::strlen(row.name);
    (void)out("  ");
    (void)out(row.name);
    (void)out(kSpaces, name < sizeof kSpaces - 1 ? sizeof kSpaces - 1 - name : 1);
    (void)out(row.examines);
    (void)out("\n");
  }
  (void)out(
      "\nOptions:\n"
      "  --json     print the report as one JSON object\n"
      "  --help     print this help\n"
      "  --version  print the version\n"
      "  --         end the options, for a DIR that starts with \"-\"\n");
  return finish("the help");
}

constinit Report report{};
constinit StampReading reading{};

// Fills the report with the findings of the checks made, up to the one
// that failed.
void add_findings(int failed) {
  const int made = failed == kNoFailure ? kStampCheckCount : failed + 1;
  for (int i = report.count; i < made; ++i) {
    Text detail(next_detail(report));
    const char* mend = report_check(i, reading, i != failed, detail);
    add_finding(report, kStampCheckDescriptions[i].name, mend, detail);
  }
}

// Makes the checks on dir and fills the report; returns the status: 0 when
// every check passed, else 2. The checks that look at paths, and the
// diagnosis of one that fails, come before the program confines itself;
// from then on it reads only the file it opened.
int check(const char* dir) {
  aim_at_installation(reading, dir);
  int failed = open_installation(reading);
  if (failed != kNoFailure) {
    add_findings(failed);
  }
  (void)confine(Profile::kStampcheck, kName);  // before the file is read
  if (failed == kNoFailure) {
    failed = read_installation(reading);
    add_findings(failed);
  }
  if (failed != kNoFailure) {
    return 2;
  }
  (void)decode_stamp_text(stamp_body(reading), report.text);
  report.has_text = true;
  return 0;
}

constexpr const char* kWords[] = {"--json", "--help", "--version"};
constexpr unsigned kJson = 1U;
constexpr unsigned kHelp = 2U;
constexpr unsigned kVersion = 4U;

}  // namespace
}  // namespace sealstamp

int main(int argc, char* argv[]) {
  using namespace sealstamp;
  (void)guard_standard_descriptors();
  // A reader that has gone away, or a file-size limit, is a failed write,
  // reported with status 2 rather than a silent death by signal.
  ignore_signal(SIGPIPE);
  ignore_signal(SIGXFSZ);

  Arguments arguments;
  // More than one operand shows as two, with too_many set.
  (void)sort_arguments(argc, argv, {kWords, std::size(kWords)}, arguments);
  if (arguments.unknown != nullptr) {
    say({"stampcheck: unknown option ", arguments.unknown, "\n"});
    return usage();
  }
  if ((arguments.given & kHelp) != 0) {
    return help();
  }
  if ((arguments.given & kVersion) != 0) {
    (void)out("stampcheck " SEALSTAMP_VERSION "\n");
    return finish("the version");
  }
  if (arguments.operand_count > 1) {
    return usage();
  }
  const bool json = (arguments.given & kJson) != 0;
  const char* dir = arguments.operand_count == 1 ? arguments.operands[0] : std::getenv(STAMP_DIR_VARIABLE);

  report.directory = dir;
  int status = 0;
  if (dir == nullptr) {
    (void)confine(Profile::kStampcheck, kName);
    say({"stampcheck: HALVORINDIR is not set and no DIR was given\n"});
    status = usage();
    if (!json) {
      return status;
    }
    // A program that asked for JSON still gets an object to read.
    Text detail(next_detail(report));
    detail.add("HALVORINDIR is not set and no DIR was given");
    add_finding(report, kStampCheckDescriptions[kCheckDirectory].name, kMendDirectory, detail);
  } else {
    status = check(dir);
  }
  const ReportSink sink = [](const char* data, std::size_t size) { return out(data, size); };
  if (json) {
    print_report_json(report, status == 0, sink);
  } else {
    print_report_plain(report, sink);
  }
  const int output = finish("the report");
  return output != 0 ? output : status;
}
