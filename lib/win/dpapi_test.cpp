/*
 * Checks data protection through Host, whose machine key lives in a dpapi folder below the host's
 * own folder; separate folders play separate machines. The tests cover the round trip, the files
 * left on disk, sharing between instances, damaged input and the host folder taken from the
 * environment. Each protection test works in a temporary folder named after the process and the
 * test.
 */
#include "lib/win/dpapi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/win/host.h"

namespace win {
namespace {

namespace fs = std::filesystem;

// A host folder of the test's own, removed at the end.
class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; remove_all then clears what an
    // earlier run with the same name left.
    root_ = fs::temp_directory_path() /
            ("jux-win-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string dir(const std::string& name) { return (root_ / name).string(); }
  fs::path root_;
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(DataProtectionTest, RoundTripAndKeyFileOnFirstUse) {
  Host host(dir("machine-a"));
  std::string keyPath = dir("machine-a") + "/dpapi/machine.key";
  EXPECT_FALSE(fs::exists(keyPath));  // nothing until first use

  auto& dp = host.MachineDataProtection();
  // The empty text gives a blob of header, nonce and tag alone; the explicit length of the last
  // text keeps its leading zero byte, where a C string would end.
  for (std::string_view plain : {std::string_view(""), std::string_view("secret-token"),
                                 std::string_view("\0\xff пароль", 13)}) {
    auto blob = dp.Protect(plain);
    ASSERT_TRUE(blob) << blob.error().Message();
    EXPECT_EQ(
        std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()).find("secret"),
        std::string_view::npos);
    auto back = dp.Unprotect(*blob);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, bytes(plain));
  }
  // The same text protects to different blobs (fresh nonce).
  EXPECT_NE(*dp.Protect("x"), *dp.Protect("x"));

  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir("machine-a") + "/dpapi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left beside the key.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir("machine-a") + "/dpapi"), fs::directory_iterator()),
      1);
}

TEST_F(DataProtectionTest, SameMachineSharesTheKeyOtherMachineCannotRead) {
  // a1 and a2 each load the key from the same folder, while b makes a key of its own when it is
  // first used.
  Host a1(dir("a")), a2(dir("a")), b(dir("b"));
  auto blob = a1.MachineDataProtection().Protect("token");
  ASSERT_TRUE(blob);
  // Another process on the same machine.
  auto same = a2.MachineDataProtection().Unprotect(*blob);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(*same, bytes("token"));
  // A copy of the file on another machine.
  auto other = b.MachineDataProtection().Unprotect(*blob);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrInvalidData));
}

TEST_F(DataProtectionTest, DamagedBlobsFail) {
  Host host(dir("m"));
  auto& dp = host.MachineDataProtection();
  Bytes blob = *dp.Protect("token");
  std::vector<Bytes> bad;
  // One flipped bit in each part of the 38-byte blob: 0 is in the magic, 4 the version, 6 the
  // nonce, 19 the ciphertext and 37 the tag.
  for (size_t i : {size_t(0), size_t(4), size_t(6), blob.size() / 2, blob.size() - 1}) {
    Bytes b = blob;
    b[i] ^= 0x01;
    bad.push_back(b);
  }
  // These 37 bytes still pass the length check and fail on the tag; the next three blobs are below
  // the 33-byte minimum.
  bad.push_back(Bytes(blob.begin(), blob.end() - 1));
  bad.push_back(Bytes(blob.begin(), blob.begin() + 10));
  bad.push_back({});
  bad.push_back(bytes("dG9rZW4="));
  for (const auto& b : bad) {
    auto got = dp.Unprotect(b);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidData)) << got.error().Message();
  }
}

TEST_F(DataProtectionTest, DamagedKeyFileIsAnError) {
  fs::create_directories(dir("m") + "/dpapi");
  // Five bytes instead of 32: the file exists, so it is read and refused, not replaced by a new
  // key.
  std::ofstream(dir("m") + "/dpapi/machine.key") << "short";
  Host host(dir("m"));
  auto got = host.MachineDataProtection().Protect("x");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("is damaged"), std::string::npos);
}

TEST(Host, DirFromEnvironment) {
  const char* old = std::getenv("JUX_WIN_HOST");
  // Copied, since setenv may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  ::setenv("JUX_WIN_HOST", "/tmp/somewhere", 1);
  EXPECT_EQ(HostDir(), "/tmp/somewhere");
  ::setenv("JUX_WIN_HOST", "", 1);
  // An empty value counts as unset and gives the default folder.
  EXPECT_EQ(HostDir(), "/var/lib/jux-win");
  if (old)
    ::setenv("JUX_WIN_HOST", saved.c_str(), 1);
  else
    ::unsetenv("JUX_WIN_HOST");
}

}  // namespace
}  // namespace win
