/*
 * Tests icon extraction, the PNG cache and icon file reading on an emulated machine. A test puts
 * an executable on the emulated drive, gives it an icon, and asks IconPNG for a path; the file is
 * then read back through ReadIconFile and decoded with libpng to compare pixels. The emulated icon
 * service counts extractions, which shows whether the cache was used, and live handles, which
 * shows whether everything was released. Executables must exist on the drive, because the cache
 * compares file times.
 */
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>

#include "internal/apps/apps.h"
#include "internal/apps/fixtures_test.h"

namespace jux::apps {
namespace {

struct decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  // Rows are packed without padding: in a 128-wide image pixel (127, 0) starts at byte 508.
  const uint8_t* at(int x, int y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

// Uses libpng's two-step reading: the first call fills in the size, then the format is chosen, and
// only then does PNG_IMAGE_SIZE give the right buffer length.
std::optional<decoded> decodePNG(const std::string& data) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  decoded d;
  d.width = int(img.width);
  d.height = int(img.height);
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr)) return std::nullopt;
  return d;
}

// A 2x2 icon: blue, green, red, white pixels (BGRA), alpha as given.
win::EmulatedIcon icon2x2(uint8_t alpha, std::vector<uint8_t> mask = {}) {
  win::EmulatedIcon ic;
  ic.width = ic.height = 2;
  ic.color = {255, 0, 0, alpha, 0, 255, 0, alpha, 0, 0, 255, alpha, 255, 255, 255, alpha};
  ic.mask = std::move(mask);
  return ic;
}

class AppsIcons : public testing::Machine {
 protected:
  std::string exe = "C:\\Program Files\\App\\app.exe";
  std::string cache() { return root_.string() + "/state/icons"; }
  // Icon stays empty, so IconPNG has to go through IconExe and the cache.
  App app() { return App{.ID = exe, .Exec = exe, .IconExe = exe}; }

  // Goes the whole way from app to pixels. The expectations do not stop the test, so fallback
  // values carry it on to an empty image.
  decoded iconOf(const App& a) {
    auto path = IconPNG(sys, cache(), a);
    EXPECT_TRUE(path) << path.error().Message();
    auto bytes = ReadIconFile(fs, path.value_or(""));
    EXPECT_TRUE(bytes) << bytes.error().Message();
    auto d = decodePNG(bytes.value_or(""));
    EXPECT_TRUE(d);
    return d.value_or(decoded{});
  }

  // Sets access and modification time on the host file behind a Windows path, so a test can make
  // an executable newer than its cached icon without waiting.
  void setMtime(const std::string& winPath, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host(winPath).c_str(), ts, 0), 0);
  }
};

TEST_F(AppsIcons, ConvertsOnceAt128WithItsColours) {
  put(exe);
  icons.SetIcon(exe, icon2x2(255));
  // The 2x2 source is asked for at 128x128, so each source pixel fills a quarter and the four
  // corners identify them.
  decoded d = iconOf(app());
  EXPECT_EQ(d.width, 128);
  EXPECT_EQ(d.height, 128);
  auto px = [&](int x, int y) {
    const uint8_t* p = d.at(x, y);
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // The source bytes are 255, 0, 0 in BGR order; blue here proves that red and blue were swapped,
  // and the row below proves that the image is not upside down.
  EXPECT_EQ(px(0, 0), (std::vector<int>{0, 0, 255, 255}));    // blue
  EXPECT_EQ(px(127, 0), (std::vector<int>{0, 255, 0, 255}));  // green
  EXPECT_EQ(px(0, 127), (std::vector<int>{255, 0, 0, 255}));  // red
  EXPECT_EQ(px(127, 127), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(icons.Extractions(), 1);
  EXPECT_EQ(icons.LiveHandles(), 0);

  // The cache file is named by the lowered path; the same path in another
  // case shares it, and an unchanged executable is not converted again.
  auto first = IconPNG(sys, cache(), app());
  App upper = app();
  upper.IconExe = "c:\\PROGRAM FILES\\app\\APP.EXE";
  auto second = IconPNG(sys, cache(), upper);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, cache() + "/" + iconCacheName(exe));
  // Fixed names guard the scheme itself: a change in hashing or lowercasing would leave existing
  // cache files unused. The second path checks that Cyrillic letters are lowered too.
  EXPECT_EQ(iconCacheName(exe), "0609de12504b763e94c5.png");
  EXPECT_EQ(iconCacheName("C:\\ИГРЫ\\Танки.EXE"), "9b8f1a00ac1facc14e8a.png");
  // Still one after three requests, so both later ones were served from the cache.
  EXPECT_EQ(icons.Extractions(), 1);

  // A newer executable is converted again.
  setMtime(exe, ::time(nullptr) + 3600);
  ASSERT_TRUE(IconPNG(sys, cache(), app()));
  // The executable is now an hour ahead of the cached file, which forces a second conversion.
  EXPECT_EQ(icons.Extractions(), 2);
  // The temporary file was renamed into place, not left beside the result.
  EXPECT_FALSE(std::filesystem::exists(*first + ".tmp"));
}

TEST_F(AppsIcons, TransparencyFromAlphaOrMask) {
  put(exe);
  // Alpha bytes all zero with a mask: transparent exactly where the mask is set.
  icons.SetIcon(exe, icon2x2(0, {0, 0xFF, 0xFF, 0}));
  decoded masked = iconOf(app());
  // The mask is 0, FF, FF, 0 in row order: top left and bottom right are opaque, the other two
  // corners transparent.
  EXPECT_EQ(masked.at(0, 0)[3], 255);
  EXPECT_EQ(masked.at(127, 0)[3], 0);
  EXPECT_EQ(masked.at(0, 127)[3], 0);
  EXPECT_EQ(masked.at(127, 127)[3], 255);

  // Without a mask: fully opaque.
  std::string other = "C:\\Program Files\\App\\other.exe";
  put(other);
  icons.SetIcon(other, icon2x2(0));
  decoded opaque = iconOf(App{.ID = other, .IconExe = other});
  // Alpha is zero everywhere and there is no mask to consult, so the picture is shown in full
  // instead of vanishing.
  EXPECT_EQ(opaque.at(127, 0)[3], 255);
  EXPECT_EQ(opaque.at(0, 127)[3], 255);

  // Some alpha set: alpha is taken as it stands and the mask is not used.
  std::string third = "C:\\Program Files\\App\\third.exe";
  put(third);
  win::EmulatedIcon ic = icon2x2(0, {0xFF, 0xFF, 0xFF, 0xFF});
  // Byte 3 is the alpha of the first pixel; this single nonzero value switches the whole icon to
  // its own alpha.
  ic.color[3] = 128;
  icons.SetIcon(third, ic);
  decoded alpha = iconOf(App{.ID = third, .IconExe = third});
  // The mask, set everywhere, would have made this pixel transparent.
  EXPECT_EQ(alpha.at(0, 0)[3], 128);
  EXPECT_EQ(alpha.at(127, 127)[3], 0);
  EXPECT_EQ(icons.LiveHandles(), 0);
}

TEST_F(AppsIcons, Failures) {
  // No icon source at all.
  auto none = IconPNG(sys, cache(), App{.ID = "jux.trading.quik"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "apps: у jux.trading.quik нет значка");
  // An own icon file is used as it is.
  EXPECT_EQ(IconPNG(sys, cache(), App{.ID = "x", .Icon = "C:\\i.png"}).value_or(""), "C:\\i.png");
  // A missing executable.
  EXPECT_FALSE(IconPNG(sys, cache(), app()));

  put(exe);
  // The cases run in order on one machine, and the last two reuse the icon set by the GetIconInfo
  // case.
  struct Case {
    const char* what;
    std::function<void()> seed;
    std::string err;
  } cases[] = {
      {"no icon resource", [&] { icons.RemoveIcon(exe); }, "apps: у " + exe + " нет значка"},
      {"monochrome",
       [&] {
         win::EmulatedIcon ic;
         ic.width = ic.height = 2;
         ic.mask = {0, 0, 0, 0};
         icons.SetIcon(exe, ic);
       },
       "apps: одноцветный значок"},
      {"strange size",
       [&] {
         win::EmulatedIcon ic;
         ic.width = 2000;
         ic.height = 1;
         ic.color.assign(2000 * 4, 1);
         // Keeps the emulated icon at 2000x1 instead of the requested 128x128, so that the 1024
         // limit is reached.
         ic.keepSize = true;
         icons.SetIcon(exe, ic);
       },
       "apps: странный размер значка 2000x1"},
      {"GetIconInfo",
       [&] {
         icons.SetIcon(exe, icon2x2(255));
         icons.Fail("GetIconInfo");
       },
       "apps: GetIconInfo: ошибка 5"},
      {"CreateCompatibleDC", [&] { icons.Fail("CreateCompatibleDC"); }, "apps: CreateCompatibleDC"},
      {"GetDIBits", [&] { icons.Fail("GetDIBits"); }, "apps: GetDIBits (размер)"},
  };
  for (const Case& c : cases) {
    c.seed();
    auto r = IconPNG(sys, cache(), app());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message(), c.err) << c.what;
    // Each case fails at a different depth, with a different set of handles already open; all must
    // be released.
    EXPECT_EQ(icons.LiveHandles(), 0) << c.what;
    // A failure must leave no cache file, or the next request would take it for a fresh icon.
    EXPECT_FALSE(std::filesystem::exists(cache() + "/" + iconCacheName(exe))) << c.what;
  }
}

TEST_F(AppsIcons, ReadIconFileLimits) {
  std::string png = "\x89PNG\r\n\x1a\n";
  // Signature and filler add up to exactly kMaxIconFile, the largest size accepted; the next file
  // is one byte longer.
  put("C:\\i\\exact.png", png + std::string(kMaxIconFile - png.size(), 'x'));
  put("C:\\i\\over.png", png + std::string(kMaxIconFile - png.size() + 1, 'x'));
  put("C:\\i\\text.ico", "this is not an icon");
  // The svg tag lies past the first 512 bytes and is in capitals, so it is found only by the full,
  // case-insensitive search that the XML prologue allows.
  put("C:\\i\\late.svg", "  <?xml version=\"1.0\"?>" + std::string(600, ' ') + "<SVG></svg>");
  put("C:\\i\\dir\\x");
  EXPECT_EQ(ReadIconFile(fs, "C:\\i\\exact.png").value_or("").size(), kMaxIconFile);
  EXPECT_EQ(ReadIconFile(fs, "C:\\i\\over.png").error().Message(), "apps: не файл значка");
  // Putting a file inside made this a directory, which is refused as not a regular file.
  EXPECT_EQ(ReadIconFile(fs, "C:\\i\\dir").error().Message(), "apps: не файл значка");
  EXPECT_EQ(ReadIconFile(fs, "C:\\i\\text.ico").error().Message(), "apps: не картинка");
  EXPECT_TRUE(ReadIconFile(fs, "C:\\i\\late.svg"));
  EXPECT_FALSE(ReadIconFile(fs, "C:\\i\\missing.png"));
}

// Pairs of near misses mark the borders: WAVE inside RIFF, an 11-byte RIFF too short for its form
// type, XML without an svg tag, and a tag after 520 spaces with no XML prologue, outside the 512
// bytes examined.
TEST(AppsImage, Signatures) {
  struct Case {
    std::string bytes;
    bool image;
  } cases[] = {
      {"\x89PNG\r\n\x1a\nrest", true},
      {"\xFF\xD8\xFF\xE0", true},
      {std::string("\x00\x00\x01\x00\x01\x00", 6), true},
      {"icns", true},
      {"GIF89a", true},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), true},
      {std::string("RIFF\x10\x00\x00\x00WAVE", 12), false},
      {"RIFFxxxxWEB", false},
      {"<!-- x --><svg xmlns='http://www.w3.org/2000/svg'/>", true},
      {"<?xml version='1.0'?>" + std::string(600, ' ') + "<svg/>", true},
      {"<?xml version='1.0'?>" + std::string(600, ' ') + "<html/>", false},
      {std::string(520, ' ') + "<svg/>", false},
      {"<?xml", false},
      {"", false},
      {"\x89PN", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeImage(c.bytes), c.image) << c.bytes.substr(0, 30);
}

}  // namespace
}  // namespace jux::apps
