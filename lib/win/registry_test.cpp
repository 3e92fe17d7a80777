/*
 * Tests EmulatedRegistry through the same calls its users make: seed by path, open a handle, then
 * read or write through it, directly or with the StringValue, BinaryValue and SetDwordValue
 * helpers. They cover name matching, listing order, byte layout and the error code of each
 * refusal. Each test builds its own registry, so no keys, denials or faults carry over. The order
 * of steps inside a test matters, as later checks use handles and values left by earlier ones.
 */
#include "lib/win/registry.h"

#include <gtest/gtest.h>

namespace win {
namespace {

constexpr char kKey[] = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";

TEST(EmulatedRegistry, NamesIgnoreCaseAndKeepTheirOwn) {
  EmulatedRegistry reg;
  reg.SetString(Hive::kLocalMachine, kKey, "ProductName", "Windows 10 Pro");
  RegKey k = kInvalidRegKey;
  ASSERT_EQ(reg.OpenKey(Hive::kLocalMachine, R"(software\MICROSOFT\windows nt\currentversion)",
                        kKeyRead, &k),
            kNoError);
  EXPECT_EQ(*StringValue(reg, k, "productname"), "Windows 10 Pro");
  reg.CloseKey(k);

  ASSERT_EQ(reg.OpenKey(Hive::kLocalMachine, R"(SOFTWARE\Microsoft)", kKeyRead, &k), kNoError);
  std::vector<std::string> names;
  ASSERT_EQ(reg.EnumSubKeys(k, &names), kNoError);
  // Just the direct child is listed, not CurrentVersion below it, and in the case it was seeded
  // with, although the open above used another.
  EXPECT_EQ(names, std::vector<std::string>{"Windows NT"});
  EXPECT_EQ(reg.CloseKey(k), kNoError);
  EXPECT_EQ(reg.CloseKey(k), kErrorInvalidParameter);  // closed once only
  EXPECT_EQ(reg.OpenKeys(), 0);
}

TEST(EmulatedRegistry, ListingOrderIsTheOrderOfMaking) {
  EmulatedRegistry reg;
  // Deliberately unsorted, so a listing sorted by name would fail the check below.
  for (const char* sid : {"S-1-5-21-3", "S-1-5-18", "S-1-5-21-1", ".DEFAULT"}) {
    reg.CreateKey(Hive::kUsers, sid);
  }
  reg.CreateKey(Hive::kUsers, "s-1-5-18\\Software");  // the same key, in another case
  // The empty path opens the root of the hive itself, whose subkeys are the four names.
  auto users = OpenScopedKey(reg, Hive::kUsers, "", kKeyEnumerateSubKeys);
  ASSERT_TRUE(users);
  std::vector<std::string> names;
  ASSERT_EQ(reg.EnumSubKeys((*users)->get(), &names), kNoError);
  EXPECT_EQ(names, (std::vector<std::string>{"S-1-5-21-3", "S-1-5-18", "S-1-5-21-1", ".DEFAULT"}));
}

TEST(EmulatedRegistry, FailuresAsWindowsGivesThem) {
  EmulatedRegistry reg;
  reg.SetDword(Hive::kLocalMachine, kKey, "CurrentBuildNumber", 22631);
  reg.SetBinary(Hive::kLocalMachine, kKey, "DigitalProductId", {1, 2, 3});
  RegKey k = kInvalidRegKey;
  EXPECT_EQ(reg.OpenKey(Hive::kLocalMachine, "SOFTWARE\\Nope", kKeyRead, &k), kErrorFileNotFound);
  // OpenKey resets the output before it looks for the key, so a failed open leaves no old handle
  // behind.
  EXPECT_EQ(k, kInvalidRegKey);

  // Rights are those asked for at the open.
  ASSERT_EQ(reg.OpenKey(Hive::kLocalMachine, kKey, kKeyEnumerateSubKeys, &k), kNoError);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // The value exists; the refusal comes from the handle, which was opened for listing alone. The
  // next open swaps the rights and expects the opposite refusal.
  EXPECT_EQ(reg.QueryValue(k, "CurrentBuildNumber", &type, &data), kErrorAccessDenied);
  reg.CloseKey(k);
  ASSERT_EQ(reg.OpenKey(Hive::kLocalMachine, kKey, kKeyQueryValue, &k), kNoError);
  std::vector<std::string> names;
  EXPECT_EQ(reg.EnumSubKeys(k, &names), kErrorAccessDenied);

  ASSERT_EQ(reg.QueryValue(k, "CurrentBuildNumber", &type, &data), kNoError);
  EXPECT_EQ(type, kRegDword);
  // 22631 is 0x5867, low byte first.
  EXPECT_EQ(data, (std::vector<uint8_t>{0x67, 0x58, 0, 0}));
  EXPECT_FALSE(StringValue(reg, k, "CurrentBuildNumber"));  // not a string
  EXPECT_EQ(*BinaryValue(reg, k, "DigitalProductId"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(reg.QueryValue(k, "Missing", &type, &data), kErrorFileNotFound);

  // A key deleted while open answers as deleted, not with stale values.
  reg.DeleteKey(Hive::kLocalMachine, R"(SOFTWARE\Microsoft)");
  // The deleted key is the parent of the open one, so this also checks that the mark reaches the
  // keys below.
  EXPECT_EQ(reg.QueryValue(k, "CurrentBuildNumber", &type, &data), kErrorKeyDeleted);
  reg.CloseKey(k);
  // A new open walks the tree and no longer finds the path, hence not found here and deleted for
  // the old handle.
  EXPECT_EQ(reg.OpenKey(Hive::kLocalMachine, kKey, kKeyRead, &k), kErrorFileNotFound);

  reg.CreateKey(Hive::kLocalMachine, "SOFTWARE\\Locked");
  // Denied in lower case and opened in upper case: both paths are folded before they are compared.
  reg.Deny(Hive::kLocalMachine, "software\\locked");
  EXPECT_EQ(reg.OpenKey(Hive::kLocalMachine, "SOFTWARE\\Locked", kKeyRead, &k), kErrorAccessDenied);
}

TEST(EmulatedRegistry, StringsCrossAsUtf16) {
  EmulatedRegistry reg;
  reg.SetString(Hive::kCurrentUser, "Software\\JUX", "Name", "Сотовая связь");
  auto k = OpenScopedKey(reg, Hive::kCurrentUser, "Software\\JUX", kKeyRead);
  ASSERT_TRUE(k);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(reg.QueryValue((*k)->get(), "Name", &type, &data), kNoError);
  EXPECT_EQ(data.size(), (13 + 1) * 2u);  // 13 UTF-16 units and the terminator
  EXPECT_EQ(*StringValue(reg, (*k)->get(), "Name"), "Сотовая связь");
}

TEST(EmulatedRegistry, SetValueNeedsTheRightAndReplacesInPlace) {
  EmulatedRegistry reg;
  constexpr char kSettings[] = R"(S-1-5-21-1\Software\Internet Settings)";
  reg.SetDword(Hive::kUsers, kSettings, "ProxyEnable", 1);
  reg.SetString(Hive::kUsers, kSettings, "ProxyServer", "127.0.0.1:8888");

  auto readOnly = OpenScopedKey(reg, Hive::kUsers, kSettings, kKeyRead);
  ASSERT_TRUE(readOnly);
  // kKeyRead lacks the 0x0002 bit that SetValue asks for, so the write is refused and the value
  // stays 1.
  auto denied = SetDwordValue(reg, (*readOnly)->get(), "ProxyEnable", 0);
  ASSERT_FALSE(denied);
  EXPECT_EQ(CodeOf(denied.error()), kErrorAccessDenied);

  auto rw = OpenScopedKey(reg, Hive::kUsers, kSettings, kKeyRead | kKeyWrite);
  ASSERT_TRUE(rw);
  // The other case must hit the existing value; reading it back under its first name shows the
  // change.
  ASSERT_TRUE(SetDwordValue(reg, (*rw)->get(), "proxyenable", 0));
  EXPECT_EQ(*BinaryValue(reg, (*rw)->get(), "ProxyEnable"), (std::vector<uint8_t>{0, 0, 0, 0}));
  // No such value was seeded, so this write makes one; its four different bytes show the byte
  // order.
  ASSERT_TRUE(SetDwordValue(reg, (*rw)->get(), "ProxyOverride", 0x01020304));
  EXPECT_EQ(*BinaryValue(reg, (*rw)->get(), "ProxyOverride"), (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(*StringValue(reg, (*rw)->get(), "ProxyServer"), "127.0.0.1:8888");

  reg.FailWrites(Hive::kUsers, kSettings, kErrorAccessDenied);
  // The same handle wrote successfully above, so this refusal comes from the fault and not from
  // missing rights.
  EXPECT_EQ(CodeOf(SetDwordValue(reg, (*rw)->get(), "ProxyEnable", 1).error()), kErrorAccessDenied);
  reg.DeleteKey(Hive::kUsers, "S-1-5-21-1");
  // The fault is still set, yet the deleted mark wins because SetValue checks it first.
  EXPECT_EQ(reg.SetValue((*rw)->get(), "ProxyEnable", kRegDword, {1, 0, 0, 0}), kErrorKeyDeleted);
}

}  // namespace
}  // namespace win
