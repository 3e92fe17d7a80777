/*
 * Checks that an error made from a Windows code reads as the system's message and that the code
 * survives wrapping, then samples the message table.
 */
#include "lib/win/win_errors.h"

#include <gtest/gtest.h>

namespace win {
namespace {

TEST(WinError, ReadsAsTheSystemMessageAndKeepsItsCode) {
  base::Error e = Error(kErrorNotFound);
  EXPECT_EQ(e.Message(), "Element not found.");
  // Wrapping puts the outer text first and joins with ": ", here two levels deep with text beyond
  // ASCII.
  base::Error wrapped = base::Errorf("guard: шаг").Wrap(base::Errorf("маршрут").Wrap(e));
  EXPECT_EQ(wrapped.Message(), "guard: шаг: маршрут: Element not found.");
  const Errno* found = base::As<Errno>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, kErrorNotFound);
  EXPECT_EQ(CodeOf(wrapped), kErrorNotFound);

  // Neither a plain error nor an empty one carries a code, and both give kNoError.
  EXPECT_EQ(CodeOf(base::Errorf("plain")), kNoError);
  EXPECT_EQ(CodeOf(base::Error()), kNoError);
  // The outermost code is the one that counts.
  EXPECT_EQ(CodeOf(Error(kErrorAccessDenied).Wrap(Error(kErrorNotFound))), kErrorAccessDenied);
}

TEST(WinError, Messages) {
  struct Case {
    uint32_t code;
    const char* want;
  } cases[] = {
      {kErrorInvalidParameter, "The parameter is incorrect."},
      {kErrorObjectAlreadyExists, "The object already exists."},
      {kErrorAlreadyExists, "Cannot create a file when that file already exists."},
      {kErrorFileNotFound, "The system cannot find the file specified."},
      {kFwpErrFilterNotFound, "The filter does not exist."},
      {kFwpErrAlreadyExists, "An object with that GUID or LUID already exists."},
      {4242, "winapi error #4242"},
  };
  // The code is streamed so that a failure names its row; 4242 covers the fallback text.
  for (const Case& c : cases) EXPECT_EQ(Error(c.code).Message(), c.want) << c.code;
}

}  // namespace
}  // namespace win
