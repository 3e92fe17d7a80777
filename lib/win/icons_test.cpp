#include "lib/win/icons.h"

#include <gtest/gtest.h>

#include "lib/win/processes.h"

namespace win {
namespace {

// A 1x2 icon: a red pixel above a blue one (BGRA).
EmulatedIcon tall() {
  EmulatedIcon ic;
  ic.width = 1;
  ic.height = 2;
  ic.color = {0, 0, 255, 255, 255, 0, 0, 255};
  ic.mask = {0, 0xFF};
  return ic;
}

TEST(WinIcons, DrawsAtTheAskedSizeAndCopiesRowsInEitherOrder) {
  EmulatedIcons icons;
  icons.SetIcon("C:\\App\\App.exe", tall());
  HIcon h = 0;
  uint32_t id = 0;
  EXPECT_EQ(icons.PrivateExtractIconsW(Utf16("c:/app/APP.EXE"), 0, 2, 4, &h, &id, 1, 0), 1u);
  EXPECT_EQ(icons.PrivateExtractIconsW(Utf16("C:\\App\\none.exe"), 0, 2, 4, &h, &id, 1, 0), 0u);
  IconInfo info;
  uint32_t err = 0;
  ASSERT_TRUE(icons.GetIconInfo(h, &info, &err));
  ASSERT_NE(info.hbmColor, 0u);
  HDC dc = icons.CreateCompatibleDC(0);
  ASSERT_NE(dc, 0u);

  BitmapInfo bi;
  bi.h.biSize = 40;
  ASSERT_NE(icons.GetDIBits(dc, info.hbmColor, 0, 0, nullptr, &bi, kDibRgbColors), 0);
  EXPECT_EQ(bi.h.biWidth, 2);
  EXPECT_EQ(bi.h.biHeight, 4);  // a device bitmap reports bottom-up

  std::vector<uint8_t> px(2 * 4 * 4);
  bi.h.biBitCount = 32;
  bi.h.biHeight = -4;
  ASSERT_EQ(icons.GetDIBits(dc, info.hbmColor, 0, 4, px.data(), &bi, kDibRgbColors), 4);
  EXPECT_EQ(px[2], 255);   // top row red
  EXPECT_EQ(px[24], 255);  // bottom row blue
  bi.h.biHeight = 4;
  ASSERT_EQ(icons.GetDIBits(dc, info.hbmColor, 0, 4, px.data(), &bi, kDibRgbColors), 4);
  EXPECT_EQ(px[0], 255);       // first line is the bottom: blue
  EXPECT_EQ(px[24 + 2], 255);  // last line is the top: red

  std::vector<uint8_t> mask(2 * 4 * 4);
  bi.h.biHeight = -4;
  ASSERT_EQ(icons.GetDIBits(dc, info.hbmMask, 0, 4, mask.data(), &bi, kDibRgbColors), 4);
  EXPECT_EQ(mask[0], 0);
  EXPECT_EQ(mask[24], 0xFF);

  EXPECT_EQ(icons.LiveHandles(), 4);  // icon, two bitmaps, context
  EXPECT_TRUE(icons.DeleteObject(info.hbmColor));
  EXPECT_TRUE(icons.DeleteObject(info.hbmMask));
  EXPECT_TRUE(icons.DeleteDC(dc));
  EXPECT_TRUE(icons.DestroyIcon(h));
  EXPECT_FALSE(icons.DestroyIcon(h));
  EXPECT_EQ(icons.LiveHandles(), 0);
}

}  // namespace
}  // namespace win
