/*
 * Emulates extracting a program's icon and reading its pixels, over icons seeded per path.
 * Extraction copies the seeded icon, scales it and gives it a handle; GetIconInfo turns that into
 * new bitmaps, and GetDIBits copies their rows through a memory context. Icons, bitmaps and
 * contexts take their handles from one counter, so a value is never reused or shared between
 * kinds. Each handle lives until its own release call, and one mutex guards all of it.
 */
#include "lib/win/icons.h"

#include <algorithm>
#include <cstring>

#include "lib/base/utf8.h"
#include "lib/win/processes.h"
#include "lib/win/win_errors.h"

namespace win {

namespace {

// Seeding and lookup both go through this, so "c:/app/APP.EXE" finds an icon seeded as
// "C:\App\App.exe".
std::string key(const std::string& path) {
  std::string k = base::ToLower(path);
  std::replace(k.begin(), k.end(), '/', '\\');
  return k;
}

// Nearest-neighbour scaling of w*h cells of size bytes each.
std::vector<uint8_t> scale(const std::vector<uint8_t>& src, int w, int h, int cw, int ch,
                           size_t size) {
  std::vector<uint8_t> out(size_t(cw) * size_t(ch) * size);
  for (int y = 0; y < ch; y++) {
    // Rounding down keeps sy below h. Scaling height 2 to 4 takes source rows 0, 0, 1, 1.
    int sy = y * h / ch;
    for (int x = 0; x < cw; x++) {
      int sx = x * w / cw;
      std::memcpy(&out[(size_t(y) * cw + x) * size], &src[(size_t(sy) * w + sx) * size], size);
    }
  }
  return out;
}

}  // namespace

uint32_t EmulatedIcons::PrivateExtractIconsW(const std::u16string& file, int index, int cx, int cy,
                                             HIcon* icons, uint32_t* ids, uint32_t n,
                                             uint32_t /*flags*/) {
  std::lock_guard lock(mu_);
  auto it = byPath_.find(key(Utf8(file)));
  // Only the first icon is kept, so any other index extracts nothing, and such a call is not
  // counted in extractions_.
  if (it == byPath_.end() || index != 0 || n == 0 || icons == nullptr) return 0;
  // Works on a copy: the seeded icon keeps its own size for later requests, and reseeding the path
  // leaves handles already given out unchanged.
  EmulatedIcon drawn = it->second;
  if (!drawn.keepSize && cx > 0 && cy > 0 && (cx != drawn.width || cy != drawn.height)) {
    // An empty colour plane stays empty, since GetIconInfo tells a monochrome icon by it.
    if (!drawn.color.empty()) {
      drawn.color = scale(drawn.color, drawn.width, drawn.height, cx, cy, 4);
    }
    if (!drawn.mask.empty()) drawn.mask = scale(drawn.mask, drawn.width, drawn.height, cx, cy, 1);
    drawn.width = cx;
    drawn.height = cy;
  }
  HIcon h = next_++;
  icons_[h] = std::move(drawn);
  icons[0] = h;
  if (ids) ids[0] = 1;
  extractions_++;
  return 1;
}

bool EmulatedIcons::GetIconInfo(HIcon icon, IconInfo* info, uint32_t* err) {
  std::lock_guard lock(mu_);
  auto it = icons_.find(icon);
  // A forced failure is tested first and reports access denied even for an unknown icon. On
  // failure *info is left untouched.
  if (fail_ == "GetIconInfo" || it == icons_.end() || info == nullptr) {
    if (err) *err = fail_ == "GetIconInfo" ? kErrorAccessDenied : kErrorInvalidParameter;
    return false;
  }
  const EmulatedIcon& ic = it->second;
  *info = IconInfo{};
  info->fIcon = 1;
  info->xHotspot = uint32_t(ic.width / 2);
  info->yHotspot = uint32_t(ic.height / 2);
  // A monochrome icon's mask holds the AND and XOR halves, twice as high.
  Bitmap mask{ic.width, ic.color.empty() ? ic.height * 2 : ic.height, {}};
  // One mask byte becomes a BGRA pixel with alpha 0. A monochrome 16x16 icon gets a 16x32 bitmap:
  // its 256 mask bytes fill the upper half, and the lower half stays zero. Without a mask all
  // pixels stay zero.
  mask.bgra.assign(size_t(mask.width) * size_t(mask.height) * 4, 0);
  for (size_t i = 0; i < ic.mask.size() && i * 4 < mask.bgra.size(); i++) {
    std::memset(&mask.bgra[i * 4], ic.mask[i], 3);
  }
  info->hbmMask = next_++;
  bitmaps_[info->hbmMask] = std::move(mask);
  if (!ic.color.empty()) {
    info->hbmColor = next_++;
    bitmaps_[info->hbmColor] = Bitmap{ic.width, ic.height, ic.color};
  }
  return true;
}

// Bitmaps made by GetIconInfo are copies and outlive the icon; they need DeleteObject.
bool EmulatedIcons::DestroyIcon(HIcon icon) {
  std::lock_guard lock(mu_);
  return icons_.erase(icon) == 1;
}

HDC EmulatedIcons::CreateCompatibleDC(HDC dc) {
  std::lock_guard lock(mu_);
  if (fail_ == "CreateCompatibleDC" || (dc != 0 && !dcs_.contains(dc))) return 0;
  HDC h = next_++;
  dcs_.insert(h);
  return h;
}

bool EmulatedIcons::DeleteDC(HDC dc) {
  std::lock_guard lock(mu_);
  return dcs_.erase(dc) == 1;
}

bool EmulatedIcons::DeleteObject(HBitmap bm) {
  std::lock_guard lock(mu_);
  return bitmaps_.erase(bm) == 1;
}

int EmulatedIcons::GetDIBits(HDC dc, HBitmap bm, uint32_t start, uint32_t lines, void* bits,
                             BitmapInfo* info, uint32_t usage) {
  std::lock_guard lock(mu_);
  auto it = bitmaps_.find(bm);
  // The caller must set biSize before either kind of call; too small a value fails even the size
  // query.
  if (fail_ == "GetDIBits" || !dcs_.contains(dc) || it == bitmaps_.end() || info == nullptr ||
      info->h.biSize < sizeof(BitmapInfoHeader) || usage != kDibRgbColors) {
    return 0;
  }
  const Bitmap& b = it->second;
  if (bits == nullptr) {
    info->h.biWidth = b.width;
    info->h.biHeight = b.height;  // bottom-up, as a device bitmap reports
    info->h.biPlanes = 1;
    info->h.biBitCount = 32;
    info->h.biCompression = kBiRgb;
    info->h.biSizeImage = uint32_t(b.width * b.height * 4);
    // Zero would mean failure, so a bitmap without rows still answers 1.
    return b.height > 0 ? b.height : 1;
  }
  // Pixels are not converted or scaled: the asked format must be 32-bit uncompressed at the
  // bitmap's exact size, with only the sign of the height free.
  if (info->h.biBitCount != 32 || info->h.biCompression != kBiRgb || info->h.biWidth != b.width ||
      std::abs(info->h.biHeight) != b.height) {
    return 0;
  }
  bool topDown = info->h.biHeight < 0;
  uint8_t* out = static_cast<uint8_t*>(bits);
  size_t row = size_t(b.width) * 4;
  int copied = 0;
  for (uint32_t i = 0; i < lines && int(start + i) < b.height; i++) {
    int dst = int(start + i);
    int src = topDown ? dst : b.height - 1 - dst;
    std::memcpy(out + size_t(i) * row, &b.bgra[size_t(src) * row], row);
    copied++;
  }
  return copied;
}

void EmulatedIcons::SetIcon(const std::string& path, EmulatedIcon icon) {
  std::lock_guard lock(mu_);
  byPath_[key(path)] = std::move(icon);
}

void EmulatedIcons::RemoveIcon(const std::string& path) {
  std::lock_guard lock(mu_);
  byPath_.erase(key(path));
}

// One name is held at a time, so a new one replaces the last.
void EmulatedIcons::Fail(const std::string& call) {
  std::lock_guard lock(mu_);
  fail_ = call;
}

int EmulatedIcons::Extractions() {
  std::lock_guard lock(mu_);
  return extractions_;
}

int EmulatedIcons::LiveHandles() {
  std::lock_guard lock(mu_);
  return int(icons_.size() + bitmaps_.size() + dcs_.size());
}

EmulatedIcons& EmulatedHostIcons() {
  static EmulatedIcons* host = new EmulatedIcons();
  return *host;
}

// Same object as EmulatedHostIcons, so icons seeded there are what callers of this see.
Icons& SystemIcons() { return EmulatedHostIcons(); }

}  // namespace win
