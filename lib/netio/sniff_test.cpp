/*
 * Pins DetectContentType to a table of byte strings and the MIME types they must give, including
 * near misses that have to fall through to plain text or octet-stream. A second test fixes where
 * the examined part of the data ends.
 */
#include "lib/netio/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netio {
namespace {

using namespace std::string_literals;

TEST(DetectContentType, Table) {
  struct Case {
    std::string name, data, want;
  };
  // The s suffix keeps bytes after a NUL, where a plain literal would end at the first one. Octal
  // escapes stand where the next character is a hex digit or could be read as one: \xFEa would
  // swallow the a, \376a does not. In the compatible-brand row the box length is \030, 24 bytes,
  // so the scan tries iso2 at 16 and finds mp4 at 20; the oversized box claims 64 bytes of a
  // 12-byte string and is refused.
  std::vector<Case> cases = {
      // images
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"gif87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"riff of another form", "RIFF\x24\0\0\0WEBPXX\x01"s, "application/octet-stream"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"ico", "\0\0\x01\0\x01\0\x10\x10"s, "image/x-icon"},
      {"cur", "\0\0\x02\0\x01\0"s, "image/x-icon"},
      {"png cut short", "\x89PNG\r\n\x1A"s, "application/octet-stream"},
      // scriptable, with white space before a tag and its terminator
      {"html doctype", " \n<!doctype html><html>", "text/html; charset=utf-8"},
      {"html tag in any case", "<HtMl>", "text/html; charset=utf-8"},
      {"tag needs its terminator", "<bx>", "text/plain; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"xml", "\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf only at the start", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      // byte-order marks
      {"utf-16be", "\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
      {"utf-16le", "\377\376a\0"s, "text/plain; charset=utf-16le"},
      {"utf-8", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      // audio and video
      {"aiff", "FORM\0\0\0\020AIFF"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x04\0\0"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"avi", "RIFF\0\0\0\0AVI LIST"s, "video/avi"},
      {"wave", "RIFF\0\0\0\0WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", "\0\0\0\024ftypmp42\0\0\0\0isom"s, "video/mp4"},
      {"mp4 compatible brand", "\0\0\0\030ftypisom\0\0\0\0iso2mp41"s, "video/mp4"},
      {"ftyp box larger than the data", "\0\0\0\100ftypmp42"s, "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"matroska", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, "application/octet-stream"},
      // archives
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\0"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
      // the rest
      {"empty", "", "text/plain; charset=utf-8"},
      {"text", "hello, мир\r\n\x1B[0m", "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03\xFE\xFD"s, "application/octet-stream"},
      {"form feed is text", "a\014b", "text/plain; charset=utf-8"},
      {"vertical tab is binary", "a\013b", "application/octet-stream"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
}

// With 512 letters in front, the binary byte sits at index 512, just outside the window, and the
// result stays text. Dropping one letter moves it to index 511, the last byte examined.
TEST(DetectContentType, ReadsOnlyTheFirst512Bytes) {
  std::string text(kSniffLen, 'a');
  EXPECT_EQ(DetectContentType(text + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(text.substr(1) + "\x01"), "application/octet-stream");
}

}  // namespace
}  // namespace netio
