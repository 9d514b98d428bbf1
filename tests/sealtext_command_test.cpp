// sealtext run as a process.

#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace {

using testsupport::run;
using testsupport::RunOptions;
using testsupport::Stdout;

const std::string kUsage =
    "Usage:\n"
    "sealtext 'plain_text'\n"
    "\n"
    "Description:\n"
    "This tool will convert plain text into cipher text.\n"
    "The parameter is plain text, the tool will print cipher text in screen directly.\n"
    "The max length of plain_text is 128.\n";

TEST(SealtextCommand, WrongArgumentsPrintUsageAndExitOne) {
  const std::vector<std::string> wrong[] = {{}, {"a", "b"}, {std::string(129, 'x')}};
  for (const auto& args : wrong) {
    const auto r = run(SEALTEXT_PATH, args);
    EXPECT_EQ(r.status, 1) << args.size() << " arguments";
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(SealtextCommand, PrintsCipherTextAndALineFeed) {
  // plain text length and the printed line's length without its line feed
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 24}, {15, 24}, {16, 44}, {32, 64}, {100, 152}, {127, 172}, {128, 192}};
  for (const auto& [plain, chars] : cases) {
    const auto r = run(SEALTEXT_PATH, {std::string(plain, 's')});
    EXPECT_EQ(r.status, 0) << "plain length " << plain;
    EXPECT_EQ(r.out.size(), chars + 1) << "plain length " << plain;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              chars);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(run(SEALTEXT_PATH, {""}).out.substr(22), "==\n");
}

TEST(SealtextCommand, FailedWriteIsReportedWithStatusOne) {
  for (const Stdout target : {Stdout::kDevFull, Stdout::kClosedPipe}) {
    RunOptions options;
    options.stdout_to = target;
    const auto r = run(SEALTEXT_PATH, {"secret"}, options);
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << "the password leaked: " << r.err;
  }
}

}  // namespace
