/*
 * Tests Update on the path that the environment gives, pointed at a temporary folder. Each test
 * runs load, change and save as one call and then looks at what the file holds: parallel writers
 * lose no change, and a refused change or an undecodable file leaves the bytes as they were.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/state/state.h"

namespace jux::state {
namespace {

namespace fs = std::filesystem;

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("jux-update-" + std::to_string(::getpid()));
    // Only "dir" is removed between tests. The host folder beside it stays, because the process's
    // emulated host is made once and keeps using it.
    fs::remove_all(root_ / "dir");
    fs::create_directories(root_);
    // The process's emulated host is made once, on first use.
    ::setenv("JUX_WIN_HOST", (root_ / "host").c_str(), 1);
    ::setenv("JUX_STATE_DIR", (root_ / "dir").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("JUX_STATE_DIR");
    fs::remove_all(root_ / "dir");
  }
  std::string fileText() {
    std::ifstream in(root_ / "dir" / "state.json", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path root_;
};

TEST_F(UpdateTest, ConcurrentWritersKeepEveryChange) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; w++) {
    writers.emplace_back([w] {
      for (int i = 0; i < 10; i++) {
        auto r = Update([&](State& st) {
          st.MarkUserSet("w" + std::to_string(w) + "." + std::to_string(i));
          return base::Ok();
        });
        ASSERT_TRUE(r) << r.error().Message();
      }
    });
  }
  for (auto& t : writers) t.join();
  auto st = Load();
  ASSERT_TRUE(st);
  // 8 writers with 10 names each give 80 distinct marks; a save based on an outdated load would
  // drop some.
  EXPECT_EQ(st->UserSet.size(), 80u);
}

TEST_F(UpdateTest, RefusedChangeLeavesTheFileByteForByte) {
  ASSERT_TRUE(Update([](State& st) {
    st.Email = "a@example.com";
    st.LanProxy.Pass = "secret-pass";
    return base::Ok();
  }));
  std::string before = fileText();
  auto r = Update([](State& st) -> base::Status {
    st.Email = "changed@example.com";
    return base::Fail(base::Error::New("refused"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "refused");
  EXPECT_EQ(fileText(), before);
}

TEST_F(UpdateTest, CorruptFileIsReturnedAndKept) {
  fs::create_directories(root_ / "dir");
  std::ofstream(root_ / "dir" / "state.json") << "{broken";
  bool called = false;
  auto r = Update([&](State&) {
    called = true;
    return base::Ok();
  });
  ASSERT_FALSE(r);
  // The change must not run after a failed load, or an almost empty record could be saved over the
  // damaged file.
  EXPECT_FALSE(called);
  EXPECT_NE(r.error().Message().find("повреждён"), std::string::npos);
  EXPECT_EQ(fileText(), "{broken");
}

}  // namespace
}  // namespace jux::state
