// Icons of programs and their bitmaps: the user32 and gdi32 calls that turn a
// program's first icon into 32-bit pixels (PrivateExtractIconsW, GetIconInfo,
// DestroyIcon, CreateCompatibleDC, DeleteDC, DeleteObject, GetDIBits), with
// the records laid out as the platform defines them.
//
// EmulatedIcons holds icons that tests seed per program path (matched
// without regard to case) and draws them at the size asked for; it counts
// live handles so that tests can check that every handle is released.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace win {

using HIcon = uint64_t;
using HBitmap = uint64_t;
using HDC = uint64_t;

// ICONINFO.
struct IconInfo {
  int32_t fIcon = 0;
  uint32_t xHotspot = 0;
  uint32_t yHotspot = 0;
  HBitmap hbmMask = 0;   // the AND mask
  HBitmap hbmColor = 0;  // 0 for a monochrome icon
};

// BITMAPINFOHEADER.
struct BitmapInfoHeader {
  uint32_t biSize = 0;
  int32_t biWidth = 0;
  int32_t biHeight = 0;  // negative: rows top-down
  uint16_t biPlanes = 0;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};

// BITMAPINFO with room for any colour table.
struct BitmapInfo {
  BitmapInfoHeader h;
  std::array<uint32_t, 256> colors{};
};

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kDibRgbColors = 0;

class Icons {
 public:
  virtual ~Icons() = default;
  // Extracts n icons from index on, drawn at cx by cy. Returns how many were
  // extracted, 0 when the file has none, 0xFFFFFFFF when it cannot be read.
  virtual uint32_t PrivateExtractIconsW(const std::u16string& file, int index, int cx, int cy,
                                        HIcon* icons, uint32_t* ids, uint32_t n,
                                        uint32_t flags) = 0;
  // Makes new bitmaps for the icon; the caller deletes them. On failure
  // returns false with *err set.
  virtual bool GetIconInfo(HIcon icon, IconInfo* info, uint32_t* err) = 0;
  virtual bool DestroyIcon(HIcon icon) = 0;
  // A memory context compatible with dc (0: the screen); 0 on failure.
  virtual HDC CreateCompatibleDC(HDC dc) = 0;
  virtual bool DeleteDC(HDC dc) = 0;
  virtual bool DeleteObject(HBitmap bm) = 0;
  // With bits null: fills info->h with the bitmap's size and format. Else
  // copies lines from start in the format info->h asks (32 bits per pixel,
  // BGRA, top-down when biHeight is negative). Returns the lines copied (or
  // non-zero for the size query), 0 on failure.
  virtual int GetDIBits(HDC dc, HBitmap bm, uint32_t start, uint32_t lines, void* bits,
                        BitmapInfo* info, uint32_t usage) = 0;
};

// One icon resource as the emulation keeps it.
struct EmulatedIcon {
  int width = 0;
  int height = 0;
  // width*height pixels, rows top-down, 4 bytes each: blue, green, red,
  // alpha. Empty for a monochrome icon.
  std::vector<uint8_t> color;
  // width*height bytes: 0 where the icon is drawn, 0xFF where it is
  // transparent. Empty: no mask.
  std::vector<uint8_t> mask;
  // The bitmaps keep the seeded size whatever size is asked for, as a
  // damaged resource can.
  bool keepSize = false;
};

class EmulatedIcons : public Icons {
 public:
  uint32_t PrivateExtractIconsW(const std::u16string& file, int index, int cx, int cy, HIcon* icons,
                                uint32_t* ids, uint32_t n, uint32_t flags) override;
  bool GetIconInfo(HIcon icon, IconInfo* info, uint32_t* err) override;
  bool DestroyIcon(HIcon icon) override;
  HDC CreateCompatibleDC(HDC dc) override;
  bool DeleteDC(HDC dc) override;
  bool DeleteObject(HBitmap bm) override;
  int GetDIBits(HDC dc, HBitmap bm, uint32_t start, uint32_t lines, void* bits, BitmapInfo* info,
                uint32_t usage) override;

  // Seeding: the first icon of the program at path (UTF-8).
  void SetIcon(const std::string& path, EmulatedIcon icon);
  void RemoveIcon(const std::string& path);
  // The named call ("GetIconInfo", "CreateCompatibleDC", "GetDIBits") fails
  // from now on; an empty name stops failing.
  void Fail(const std::string& call);

  // Inspection.
  int Extractions();  // PrivateExtractIconsW calls that gave an icon
  int LiveHandles();  // icons, bitmaps and contexts not yet released

 private:
  struct Bitmap {
    int width = 0, height = 0;
    std::vector<uint8_t> bgra;  // top-down
  };
  std::mutex mu_;                               // guards everything below
  std::map<std::string, EmulatedIcon> byPath_;  // lower-case path
  std::map<HIcon, EmulatedIcon> icons_;         // drawn at the asked size
  std::map<HBitmap, Bitmap> bitmaps_;
  std::set<HDC> dcs_;
  std::string fail_;
  uint64_t next_ = 0x1000;
  int extractions_ = 0;
};

Icons& SystemIcons();
EmulatedIcons& EmulatedHostIcons();

}  // namespace win
