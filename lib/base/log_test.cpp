#include "lib/base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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

  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ends_with(" первая 1\n")) << got[0];
  EXPECT_TRUE(got[1].ends_with(" вторая\n")) << got[1];
  EXPECT_TRUE(written.starts_with(got[0] + got[1])) << written;
  EXPECT_TRUE(written.ends_with(" after\n")) << written;
}

}  // namespace
}  // namespace base
