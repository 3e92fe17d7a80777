// A state folder and an emulated host of the test process's own, on top of
// any fixture (a plain test, the scripted site).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/state/state.h"

namespace jux::account {

template <class Base>
class WithStateDir : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    root_ = std::filesystem::temp_directory_path() / ("jux-account-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_ / "dir");
    std::filesystem::create_directories(root_);
    // The process's emulated host is made once, on first use.
    ::setenv("JUX_WIN_HOST", (root_ / "host").c_str(), 1);
    ::setenv("JUX_STATE_DIR", (root_ / "dir").c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(root_ / "dir");
    Base::TearDown();
  }

  std::string readText(const std::string& name) {
    std::ifstream in(root_ / "dir" / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string fileText() { return readText("state.json"); }
  void writeFile(const std::string& text) {
    std::filesystem::create_directories(root_ / "dir");
    std::ofstream(root_ / "dir" / "state.json", std::ios::binary) << text;
  }
  state::State load() {
    auto st = state::Load();
    EXPECT_TRUE(st);
    return st ? *st : state::State{};
  }
  void save(const state::State& st) { ASSERT_TRUE(st.Save()); }

  std::filesystem::path root_;
};

using StateDirTest = WithStateDir<::testing::Test>;

}  // namespace jux::account
