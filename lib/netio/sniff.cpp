#include "lib/netio/sniff.h"

#include <algorithm>
#include <cstdint>

namespace netio {
namespace {

bool whitespace(uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

uint8_t upper(uint8_t b) { return b >= 'a' && b <= 'z' ? uint8_t(b - 0x20) : b; }

// An HTML tag: after white space, the tag's letters in any case, then a
// tag-terminating byte (a blank or ">").
bool htmlTag(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && whitespace(uint8_t(data[i]))) i++;
  data.remove_prefix(i);
  if (data.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); k++)
    if (upper(uint8_t(data[k])) != uint8_t(tag[k])) return false;
  uint8_t end = uint8_t(data[tag.size()]);
  return end == 0x20 || end == 0x3E;
}

bool startsWith(std::string_view data, std::string_view sig) { return data.starts_with(sig); }

// "RIFF", four bytes of size, then the form type.
bool riff(std::string_view data, std::string_view form) {
  return data.size() >= 8 + form.size() && data.starts_with("RIFF") &&
         data.substr(8, form.size()) == form;
}

uint32_t be32(std::string_view d) {
  return uint32_t(uint8_t(d[0])) << 24 | uint32_t(uint8_t(d[1])) << 16 |
         uint32_t(uint8_t(d[2])) << 8 | uint32_t(uint8_t(d[3]));
}

// An ISO media file whose "ftyp" box names the "mp4" brand, as the major
// brand or one of the compatible ones.
bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = be32(d);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  for (size_t at = 16; at + 3 <= box; at += 4)
    if (d.substr(at, 3) == "mp4") return true;
  return false;
}

// An EBML header whose DocType element (0x42 0x82) reads "webm" within the
// first 38 bytes.
bool webm(std::string_view d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (size_t at = 4; at + 1 < d.size() && at < 38; at++) {
    if (uint8_t(d[at]) != 0x42 || uint8_t(d[at + 1]) != 0x82) continue;
    size_t i = at + 2;
    if (i >= d.size()) break;
    // The element's size is a variable-length integer: its length is one
    // more than the number of leading zero bits of its first byte.
    size_t n = 1;
    for (uint8_t mask = 0x80; n < 8 && n < d.size() - i && !(uint8_t(d[i]) & mask); mask >>= 1) n++;
    i += n;
    if (i + 4 > d.size()) break;
    if (d.substr(i, 4) == "webm") return true;
  }
  return false;
}

bool binaryByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

const char* scriptable(std::string_view d) {
  static constexpr std::string_view kTags[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (auto tag : kTags)
    if (htmlTag(d, tag)) return "text/html; charset=utf-8";
  std::string_view rest = d;
  while (!rest.empty() && whitespace(uint8_t(rest[0]))) rest.remove_prefix(1);
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(d, "%PDF-")) return "application/pdf";
  return nullptr;
}

const char* image(std::string_view d) {
  using namespace std::string_view_literals;
  if (startsWith(d, "\x00\x00\x01\x00"sv) || startsWith(d, "\x00\x00\x02\x00"sv))
    return "image/x-icon";
  if (startsWith(d, "BM")) return "image/bmp";
  if (startsWith(d, "GIF87a") || startsWith(d, "GIF89a")) return "image/gif";
  if (riff(d, "WEBPVP")) return "image/webp";
  if (startsWith(d, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (startsWith(d, "\xFF\xD8\xFF")) return "image/jpeg";
  return nullptr;
}

// MP3 frames without an ID3 tag are not looked for: their check walks frame
// headers and an icon route never meets them.
const char* audioVideo(std::string_view d) {
  using namespace std::string_view_literals;
  if (d.size() >= 12 && d.starts_with("FORM") && d.substr(8, 4) == "AIFF") return "audio/aiff";
  if (startsWith(d, "ID3")) return "audio/mpeg";
  if (startsWith(d, "OggS\x00"sv)) return "application/ogg";
  if (startsWith(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (riff(d, "AVI ")) return "video/avi";
  if (riff(d, "WAVE")) return "audio/wave";
  if (mp4(d)) return "video/mp4";
  if (webm(d)) return "video/webm";
  return nullptr;
}

const char* archive(std::string_view d) {
  using namespace std::string_view_literals;
  if (startsWith(d, "\x1F\x8B\x08")) return "application/x-gzip";
  if (startsWith(d, "PK\x03\x04")) return "application/zip";
  // RAR 4 and RAR 5: the standard's table writes "Rar " where the format
  // has "Rar!".
  if (startsWith(d, "Rar!\x1A\x07\x00"sv) || startsWith(d, "Rar!\x1A\x07\x01\x00"sv))
    return "application/x-rar-compressed";
  return nullptr;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  using namespace std::string_view_literals;
  std::string_view d = data.substr(0, std::min(data.size(), kSniffLen));
  if (const char* t = scriptable(d)) return t;
  if (startsWith(d, "%!PS-Adobe-")) return "application/postscript";
  // The byte-order marks: the standard's patterns are four bytes long.
  if (d.size() >= 4) {
    if (startsWith(d, "\xFE\xFF")) return "text/plain; charset=utf-16be";
    if (startsWith(d, "\xFF\xFE")) return "text/plain; charset=utf-16le";
    if (startsWith(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  }
  for (auto* rule : {image, audioVideo, archive})
    if (const char* t = rule(d)) return t;
  for (char c : d)
    if (binaryByte(uint8_t(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace netio
