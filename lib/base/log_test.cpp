/*
 * Checks that a writer receives the entries that pass the filter, newline-ended and without the
 * date and time, and that the output goes on receiving lines once the writer is removed.
 */
#include "lib/base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/base/text.h"

namespace base {
namespace {

TEST(Log, WriterGetsEachEntryAsTheOutputDoes) {
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::vector<std::string> got;
  logging::SetOutput(out);
  logging::SetWriter([&](std::string_view entry) { got.emplace_back(entry); });
  logging::SetFilter([](std::string_view line) { return line != "dropped"; });
  Logf("первая {}", 1);
  LogLine("dropped");
  // This text brings its own newline; both checks below expect a single one.
  LogLine("вторая\n");
  logging::SetFilter(nullptr);
  logging::SetWriter(nullptr);
  LogLine("after");
  logging::SetOutput(nullptr);

  std::rewind(out);
  std::string written;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) written.append(buf, n);
  std::fclose(out);

  // The output's lines carry the date and time; the writer's do not.
  EXPECT_EQ(got, (std::vector<std::string>{"первая 1\n", "вторая\n"}));
  std::vector<std::string> lines = Split(written, "\n");
  // Three newline-ended lines split into four parts, the last one empty.
  ASSERT_EQ(lines.size(), 4u) << written;
  const char* texts[] = {"первая 1", "вторая", "after"};
  // Sizes are in bytes: "первая 1" takes 14, so its line has 27 + 14 = 41.
  for (int i = 0; i < 3; i++) {
    // "2024/05/01 10:20:30.123456 " before the text.
    EXPECT_EQ(lines[i].size(), 27 + std::string_view(texts[i]).size()) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(std::string(" ") + texts[i])) << lines[i];
    EXPECT_EQ(lines[i][4], '/') << lines[i];
  }
}

}  // namespace
}  // namespace base
