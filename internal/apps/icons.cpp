// Program icons: an executable's first icon drawn at 128x128, kept as PNG in
// a cache folder named by the executable's path; icon files read back for the
// local API. Every handle (icon, bitmaps, device context) is released on
// every way out.
#include <openssl/evp.h>
#include <png.h>

#include <cstring>

#include "internal/apps/apps.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::apps {

namespace {

// A literal converted to string_view ends at its first zero byte; this signature has none, so all
// eight bytes are compared.
constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";
// Checked before the pixel buffer is sized, which caps it at 1024 * 1024 * 4 bytes, 4 MiB.
constexpr int kMaxBitmapSide = 1024;

// Runs a release step when the scope ends.
template <typename F>
struct deferred {
  F f;
  ~deferred() { f(); }
};
template <typename F>
deferred(F) -> deferred<F>;

}  // namespace

// The name is the first 10 bytes of the SHA-1 of the lowercased path, written as 20 hex digits
// plus ".png". Lowercasing gives paths that differ only in letter case one cache file. Changing
// any of this orphans the files already cached.
std::string iconCacheName(std::string_view exe) {
  std::string lower = base::ToLower(exe);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(lower.data(), lower.size(), md, &n, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 10; i++) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out + ".png";
}

base::Result<std::string> encodePNG(const std::vector<uint8_t>& rgba, int width, int height) {
  // The size is multiplied as size_t after the sign checks, so it cannot go negative or overflow
  // int. libpng reads rows straight from the buffer, and a short one would be read past its end.
  if (width <= 0 || height <= 0 || rgba.size() != size_t(width) * size_t(height) * 4) {
    return base::Fail(base::Errorf("apps: PNG: неверный размер картинки {}x{}", width, height));
  }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = uint32_t(width);
  img.height = uint32_t(height);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no output buffer libpng only computes the size needed; the second call writes the data.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    // The message lives inside img, so it is copied before the image is freed.
    std::string msg = img.message;
    png_image_free(&img);
    return base::Fail(base::Errorf("apps: PNG: {}", msg));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return base::Fail(base::Errorf("apps: PNG: {}", msg));
  }
  // The second call stores the number of bytes really written in size.
  out.resize(size);
  return out;
}

// Reads a bitmap as 32-bit BGRA rows, top row first, in two calls: one without a buffer to learn
// the size, one to fetch the pixels.
base::Result<dib> dibits(win::Icons& icons, win::HDC dc, win::HBitmap bm) {
  win::BitmapInfo bi;
  bi.h.biSize = 40;
  if (icons.GetDIBits(dc, bm, 0, 0, nullptr, &bi, win::kDibRgbColors) == 0) {
    return base::Fail(base::Error::New("apps: GetDIBits (размер)"));
  }
  int w = bi.h.biWidth;
  // A negative height marks a top-down bitmap; only its magnitude is the size.
  int h = bi.h.biHeight < 0 ? -bi.h.biHeight : bi.h.biHeight;
  if (w <= 0 || h <= 0 || w > kMaxBitmapSide || h > kMaxBitmapSide) {
    return base::Fail(base::Errorf("apps: странный размер значка {}x{}", w, h));
  }
  // The first call filled the header with the bitmap's own format, so it is cleared before the
  // wanted one is set.
  bi = win::BitmapInfo{};
  bi.h.biSize = 40;
  bi.h.biWidth = w;
  bi.h.biHeight = -h;  // rows top-down
  bi.h.biPlanes = 1;
  bi.h.biBitCount = 32;
  bi.h.biCompression = win::kBiRgb;
  dib out;
  // Four bytes a pixel leave no row padding, so a 128x128 icon takes exactly 65536 bytes.
  out.bits.assign(size_t(w) * size_t(h) * 4, 0);
  out.width = w;
  out.height = h;
  if (icons.GetDIBits(dc, bm, 0, uint32_t(h), out.bits.data(), &bi, win::kDibRgbColors) == 0) {
    return base::Fail(base::Error::New("apps: GetDIBits"));
  }
  return out;
}

base::Result<std::string> exeIconPNG(win::Icons& icons, const std::string& exe) {
  win::HIcon icon = 0;
  uint32_t id = 0;
  uint32_t n =
      icons.PrivateExtractIconsW(win::Utf16(exe), 0, kIconSize, kIconSize, &icon, &id, 1, 0);
  // Declared before the checks so that the icon is released on failures too. Guards run in reverse
  // order: device context, bitmaps, then icon.
  deferred destroyIcon{[&] {
    if (icon) icons.DestroyIcon(icon);
  }};
  // 0xFFFFFFFF is how PrivateExtractIconsW reports that the file was not found.
  if (n == 0 || n == 0xFFFFFFFF || icon == 0) {
    return base::Fail(base::Errorf("apps: у {} нет значка", exe));
  }
  win::IconInfo info;
  uint32_t err = 0;
  if (!icons.GetIconInfo(icon, &info, &err)) {
    return base::Fail(base::Errorf("apps: GetIconInfo: ошибка {}", err));
  }
  // GetIconInfo hands over copies of both bitmaps, and the caller has to delete them.
  deferred deleteBitmaps{[&] {
    if (info.hbmMask) icons.DeleteObject(info.hbmMask);
    if (info.hbmColor) icons.DeleteObject(info.hbmColor);
  }};
  if (info.hbmColor == 0) return base::Fail(base::Error::New("apps: одноцветный значок"));
  win::HDC dc = icons.CreateCompatibleDC(0);
  if (dc == 0) return base::Fail(base::Error::New("apps: CreateCompatibleDC"));
  deferred deleteDC{[&] { icons.DeleteDC(dc); }};

  ASSIGN_OR_RETURN(dib color, dibits(icons, dc, info.hbmColor));
  std::optional<dib> mask;
  if (info.hbmMask) {
    auto m = dibits(icons, dc, info.hbmMask);
    // A mask that cannot be read or differs in size is ignored, not an error; the pixel loop below
    // relies on equal sizes to index both buffers alike.
    if (m && m->width == color.width && m->height == color.height) mask = std::move(*m);
  }
  size_t pixels = size_t(color.width) * size_t(color.height);
  bool hasAlpha = false;
  // Icons without an alpha channel come back with every alpha byte zero. Taken literally they
  // would be invisible, so one nonzero alpha decides that the channel is real.
  for (size_t i = 0; i < pixels && !hasAlpha; i++) hasAlpha = color.bits[i * 4 + 3] != 0;
  std::vector<uint8_t> rgba(pixels * 4);
  for (size_t i = 0; i < pixels; i++) {
    const uint8_t* s = &color.bits[i * 4];
    uint8_t* d = &rgba[i * 4];
    // Windows stores blue first and PNG wants red first, so bytes 0 and 2 change places.
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
    if (hasAlpha) {
      d[3] = s[3];
    } else if (mask) {
      // A black mask pixel means the icon is drawn there, a white one that the background shows
      // through.
      d[3] = mask->bits[i * 4] == 0 ? 255 : 0;
    } else {
      d[3] = 255;
    }
  }
  return encodePNG(rgba, color.width, color.height);
}

base::Result<std::string> exeIconCached(const Sys& sys, const std::string& exe,
                                        const std::string& cacheDir) {
  ASSIGN_OR_RETURN(win::FileInfo exeInfo, sys.fs.Stat(exe));
  std::string path = win::JoinPath(cacheDir, iconCacheName(exe));
  // The cached file is good while it is no older than the executable; equal times count as fresh.
  // A replaced program with a later time is converted again.
  if (auto cached = sys.fs.Stat(path); cached && cached->mtime >= exeInfo.mtime) return path;
  ASSIGN_OR_RETURN(std::string png, exeIconPNG(sys.icons, exe));
  if (!png.starts_with(kPNGSignature)) {
    return base::Fail(base::Errorf("apps: значок {} не PNG", exe));
  }
  RETURN_IF_ERROR(sys.fs.MkdirAll(cacheDir, 0755));
  std::string tmp = path + ".tmp";
  // Written under another name and then renamed, so a reader never finds a half-written PNG under
  // the final name.
  RETURN_IF_ERROR(sys.fs.WriteFile(tmp, png, 0644));
  RETURN_IF_ERROR(sys.fs.Rename(tmp, path));
  return path;
}

base::Result<std::string> IconPNG(const Sys& sys, const std::string& cacheDir, const App& app) {
  // An icon file of the app's own is returned as it is, neither converted nor checked here.
  if (!app.Icon.empty()) return app.Icon;
  if (!app.IconExe.empty()) return exeIconCached(sys, app.IconExe, cacheDir);
  return base::Fail(base::Errorf("apps: у {} нет значка", app.ID));
}

base::Result<std::string> IconPNG(const std::string& cacheDir, const App& app) {
  return IconPNG(SystemSys(), cacheDir, app);
}

bool looksLikeImage(std::string_view b) {
  // The ICO signature contains zero bytes, so its length is given explicitly; a plain literal
  // would be cut to nothing and match every input.
  if (b.starts_with(kPNGSignature) || b.starts_with("\xFF\xD8\xFF") ||
      b.starts_with(std::string_view("\x00\x00\x01\x00", 4)) || b.starts_with("icns") ||
      b.starts_with("GIF8")) {
    return true;
  }
  // Bytes 4 to 7 hold the RIFF length and are skipped; the form type at 8 separates WebP from
  // other RIFF files such as WAVE.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return true;
  std::string head = base::ToLowerASCII(b.substr(0, 512));
  if (head.find("<svg") != std::string::npos) return true;
  std::string_view trimmed = base::TrimSpace(head);
  // An XML prologue may be followed by long comments or a doctype, so only then is the whole text
  // searched for the svg tag.
  if (trimmed.size() > 4 && trimmed.starts_with("<?xml")) {
    return base::ToLowerASCII(b).find("<svg") != std::string::npos;
  }
  return false;
}

base::Result<std::string> ReadIconFile(win::FileSystem& fs, const std::string& path) {
  ASSIGN_OR_RETURN(win::FileInfo fi, fs.Stat(path));
  if (!fi.regular || fi.size > kMaxIconFile) {
    return base::Fail(base::Error::New("apps: не файл значка"));
  }
  // Reads one byte past the limit: if the file grew after Stat, the extra byte reveals it and the
  // size check refuses it.
  ASSIGN_OR_RETURN(std::string data, fs.ReadFile(path, kMaxIconFile + 1));
  if (data.size() > kMaxIconFile || !looksLikeImage(data)) {
    return base::Fail(base::Error::New("apps: не картинка"));
  }
  return data;
}

base::Result<std::string> ReadIconFile(const std::string& path) {
  return ReadIconFile(win::SystemFileSystem(), path);
}

}  // namespace jux::apps
