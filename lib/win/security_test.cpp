/*
 * Checks the SDDL parser against good and malformed texts, then the recorded descriptors, account
 * lookups and the named mutex in a throwaway host folder. The fixture points JUX_WIN_HOST at a
 * fresh temporary folder before each of its tests and puts the old value back afterwards, so no
 * test sees another's records. Several expectations hold only when the tests run as root.
 */
#include "lib/win/security.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/win/win_errors.h"

namespace win {
namespace {

TEST(SecuritySDDL, ParsesTheServiceDescriptorsAndRefusesBadOnes) {
  auto sd = ParseSDDL("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(sd) << sd.error().Message();
  EXPECT_TRUE(sd->hasDacl);
  EXPECT_TRUE(sd->daclProtected);
  ASSERT_EQ(sd->dacl.size(), 2u);
  EXPECT_EQ(sd->dacl[0], (Ace{'A', "OICI", "FA", "S-1-5-18"}));
  EXPECT_EQ(sd->dacl[1].sid, "S-1-5-32-544");
  // The aliases do not survive the round trip: SY and BA come back as full SIDs.
  EXPECT_EQ(FormatSDDL(*sd), "D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)");

  auto owner = ParseSDDL("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-5-21-1-2-3-1001)");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->dacl[2], (Ace{'A', "", "FR", "S-1-5-21-1-2-3-1001"}));
  EXPECT_EQ(ParseSDDL("D:P(A;;FR;;;IU)")->dacl[0].sid, "S-1-5-4");

  auto noDacl = ParseSDDL("O:BA");
  ASSERT_TRUE(noDacl);
  EXPECT_FALSE(noDacl->hasDacl);
  EXPECT_EQ(noDacl->owner, "S-1-5-32-544");

  // Each text breaks one rule: no part letter with a colon, five fields instead of six, no closing
  // bracket, an unknown alias, and a SID with a part that is not a number.
  struct Bad {
    const char* text;
    uint32_t code;
  } bad[] = {
      {"garbage", kErrorInvalidParameter},
      {"D:P(A;;FA;;SY)", kErrorInvalidParameter},
      {"D:P(A;;FA;;;SY", kErrorInvalidParameter},
      {"D:P(A;;FA;;;ZZ)", kErrorNoneMapped},
      {"D:P(A;;FA;;;S-1-x)", kErrorInvalidParameter},
  };
  for (const Bad& b : bad) {
    auto r = ParseSDDL(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(CodeOf(r.error()), b.code) << b.text;
  }
  EXPECT_TRUE(ValidateSid("S-1-5-21-1-2-3-1001"));
  EXPECT_EQ(CodeOf(ValidateSid("garbage").error()), kErrorInvalidSid);
  // The trailing dash leaves an empty last part, which is refused.
  EXPECT_EQ(CodeOf(ValidateSid("S-1-5-").error()), kErrorInvalidSid);
}

class SecurityHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/win-security-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Copied before setenv replaces the value. An unset variable is remembered as empty, and is
    // set to empty on teardown.
    old_ = std::getenv("JUX_WIN_HOST") ? std::getenv("JUX_WIN_HOST") : "";
    ::setenv("JUX_WIN_HOST", (dir_ + "/host").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("JUX_WIN_HOST", old_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, old_;
};

TEST_F(SecurityHost, AccessListsAreKeptPerPath) {
  std::string a = dir_ + "/a", b = dir_ + "/b";
  std::filesystem::create_directories(a);
  std::ofstream(b) << "x";
  // Nothing is recorded for this path yet, so the owner comes from the file itself, which root
  // created.
  EXPECT_EQ(GetNamedSecurityInfo(a)->owner, "S-1-5-18") << "root's files belong to the system";

  auto sd = ParseSDDL("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(SetNamedSecurityInfo(a, "", &*sd));
  // A null list with an owner changes the owner alone; the checks below expect the list and its
  // protection from the call before.
  ASSERT_TRUE(SetNamedSecurityInfo(a, std::string(kSidAdministrators), nullptr));
  auto got = GetNamedSecurityInfo(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->owner, kSidAdministrators);
  EXPECT_EQ(got->dacl, sd->dacl);
  EXPECT_TRUE(got->daclProtected);
  EXPECT_FALSE(GetNamedSecurityInfo(b)->hasDacl) << "another path keeps its own";

  auto missing = SetNamedSecurityInfo(dir_ + "/none", "", &*sd);
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), kErrorFileNotFound);
}

TEST_F(SecurityHost, AccountsAndTheNamedMutex) {
  EXPECT_EQ(LookupAccountName("NT AUTHORITY\\SYSTEM")->sid, kSidLocalSystem);
  EXPECT_EQ(LookupAccountName("administrators")->sid, kSidAdministrators);
  EXPECT_EQ(LookupAccountName("NETWORK SERVICE")->sid, kSidNetworkService);
  // Relies on nobody having uid 65534: 1000 + 65534 = 66534.
  EXPECT_EQ(LookupAccountName("nobody")->sid, "S-1-5-21-1000-1000-1000-66534");
  EXPECT_EQ(CodeOf(LookupAccountName("no-such-user-here").error()), kErrorNoneMapped);
  EXPECT_EQ(ProfileFolder("root").value_or(""), "/root");

  auto held = NamedMutex::Create("Global\\JUX-test");
  ASSERT_TRUE(held) << held.error().Message();
  // Another process meets the mutex held.
  pid_t pid = ::fork();
  // The child reports through its exit status, since a failed expectation here would not reach the
  // parent. It leaves by _exit, so the destructor of its copy of the held mutex does not run.
  if (pid == 0) {
    auto again = NamedMutex::Create("Global\\JUX-test");
    ::_exit(!again && CodeOf(again.error()) == kErrorAlreadyExists ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Destroying the object releases the mutex, so the same name can be taken again at once.
  held->reset();
  EXPECT_TRUE(NamedMutex::Create("Global\\JUX-test")) << "free once released";
}

}  // namespace
}  // namespace win
