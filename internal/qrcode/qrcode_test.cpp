#include "internal/qrcode/qrcode.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace jux::qrcode {
namespace {

// The symbol as a grey PNG, scale pixels per module, with the standard
// quiet zone of four modules that the matrix leaves to its reader.
bool writePNG(const Matrix& m, const std::string& path, int scale = 4) {
  const int margin = 4, side = (m.Size + 2 * margin) * scale;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(side), png_uint_32(side), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::string line(size_t(side), '\xff');
  for (int py = 0; py < side; py++) {
    int y = py / scale - margin;
    for (int px = 0; px < side; px++) {
      int x = px / scale - margin;
      bool dark =
          y >= 0 && y < m.Size && x >= 0 && x < m.Size && m.Rows[size_t(y)][size_t(x)] == '1';
      line[size_t(px)] = dark ? '\0' : '\xff';
    }
    png_write_row(png, reinterpret_cast<png_const_bytep>(line.data()));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

// What zbarimg reads from the picture, its own trailing line break removed.
std::string readBack(const std::string& path) {
  std::string cmd = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable " + path + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) return "zbarimg failed (" + std::to_string(rc) + "): " + out;
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

void expectWellFormed(const Matrix& m) {
  ASSERT_EQ(m.Rows.size(), size_t(m.Size));
  EXPECT_EQ((m.Size - 17) % 4, 0);
  for (const auto& row : m.Rows) {
    EXPECT_EQ(row.size(), size_t(m.Size));
    EXPECT_EQ(row.find_first_not_of("01"), std::string::npos) << row;
  }
  // The top-left finder pattern starts with seven dark modules, and no
  // quiet zone precedes it.
  EXPECT_TRUE(m.Rows[0].starts_with("11111110"));
}

TEST(Encode, SmallestVersionOfOneSegmentReadsBack) {
  std::string url60 = "https://jux.example/r/";
  url60 += std::string(60 - url60.size(), 'q');
  ASSERT_EQ(url60.size(), 60u);
  struct Case {
    std::string text;
    int size;
  } cases[] = {
      {"12345678", 21},                  // numeric, version 1
      {"AB12-CD34", 21},                 // alphanumeric
      {"a" + std::string(40, '7'), 29},  // bytes throughout: version 3
      {url60, 33},                       // 60 bytes at level M: version 4
      {"Привет, мир", 25},               // 20 bytes of UTF-8: version 2
      {"", 21},                          // no data at all: version 1
  };
  std::string dir = ::testing::TempDir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = Encode(c.text);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Size, c.size);
    expectWellFormed(*m);
    std::string path = dir + "/qr-" + std::to_string(getpid()) + "-" + std::to_string(c.size) +
                       "-" + std::to_string(c.text.size()) + ".png";
    ASSERT_TRUE(writePNG(*m, path));
    EXPECT_EQ(readBack(path), c.text);
    std::remove(path.c_str());
  }
}

TEST(Encode, TooLongFails) {
  auto m = Encode(std::string(2400, 'x'));
  ASSERT_FALSE(m);
  EXPECT_FALSE(m.error().Message().empty());
  // Version 40 at level M holds 2,331 bytes.
  EXPECT_TRUE(Encode(std::string(2331, 'x')));
  EXPECT_FALSE(Encode(std::string(2332, 'x')));
}

TEST(Matrix, JSONKeys) {
  auto m = Encode("1");
  ASSERT_TRUE(m);
  base::Json j;
  ASSERT_TRUE(base::ToJSONValue(*m, j));
  EXPECT_EQ(j["size"], 21);
  EXPECT_EQ(j["rows"].size(), 21u);
  EXPECT_EQ(j["rows"][0], m->Rows[0]);
}

}  // namespace
}  // namespace jux::qrcode
