// Shell Link (.lnk) reading, after the published format (MS-SHLLINK): only
// what names the target is kept: LinkInfo's local path, the relative path
// and the environment-variable block. Integers are little-endian.
#include <cstring>

#include "internal/apps/apps.h"
#include "lib/base/utf8.h"

namespace jux::apps {

// Returned for a wrong header as well as for header sections cut short, so callers cannot tell the
// two apart by the error.
const base::Error ErrNotLnk = base::Error::New("apps: не ярлык");

namespace {

constexpr uint32_t kHasLinkTargetIDList = 0x1;
constexpr uint32_t kHasLinkInfo = 0x2;
constexpr uint32_t kHasName = 0x4;
constexpr uint32_t kHasRelativePath = 0x8;
constexpr uint32_t kHasWorkingDir = 0x10;
constexpr uint32_t kHasArguments = 0x20;
constexpr uint32_t kHasIconLocation = 0x40;
constexpr uint32_t kIsUnicode = 0x80;
constexpr uint32_t kEnvironmentBlock = 0xA0000001;
// 8 bytes of size and signature, 260 of ANSI target and 520 of UTF-16 target.
constexpr size_t kEnvironmentBlockMin = 788;

// Does no bounds check: the caller makes sure that off + 4 fits. Going through uint8_t keeps bytes
// from 0x80 up from being sign-extended.
uint32_t le32(std::string_view b, size_t off) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data()) + off;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t le16(std::string_view b, size_t off) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data()) + off;
  return uint16_t(p[0] | p[1] << 8);
}

}  // namespace

// Decodes up to the first zero unit or the end; an odd last byte is ignored.
std::string utf16le(std::string_view b) {
  std::string out;
  size_t n = b.size() / 2;
  for (size_t i = 0; i < n; i++) {
    char16_t u = le16(b, i * 2);
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      char16_t lo = le16(b, (i + 1) * 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra i++ steps over the
        // low half.
        base::AppendRune(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (lo - 0xDC00));
        i++;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) {
      // Half of a surrogate pair on its own becomes the replacement character, keeping the output
      // valid UTF-8.
      base::AppendRune(out, base::kRuneError);
    } else {
      base::AppendRune(out, u);
    }
  }
  return out;
}

// Text without a closing zero runs to the end of the block; an offset outside it gives an empty
// string.
std::string cstr(std::string_view block, size_t off) {
  if (off >= block.size()) return {};
  std::string_view s = block.substr(off);
  size_t z = s.find('\0');
  return std::string(z == std::string_view::npos ? s : s.substr(0, z));
}

std::string linkInfoPath(std::string_view block) {
  // A field that does not fit reads as 0, which usable() treats as absent, so a short block needs
  // no checks of its own below.
  auto at = [&](size_t off) -> uint32_t { return off + 4 <= block.size() ? le32(block, off) : 0; };
  auto usable = [&](uint32_t off) { return off != 0 && off < block.size(); };
  uint32_t headerSize = at(4), flags = at(8);
  if ((flags & 0x1) == 0) return {};  // no VolumeIDAndLocalBasePath
  // The Unicode offsets at 28 and 32 exist only in a header of at least 36 bytes; in a shorter one
  // those bytes already belong to the data. If they yield nothing, the ANSI path is tried.
  if (headerSize >= 36) {
    std::string path;
    if (usable(at(28))) path += utf16le(block.substr(at(28)));
    if (usable(at(32))) path += utf16le(block.substr(at(32)));
    if (!path.empty()) return path;
  }
  uint32_t baseOff = at(16), suffixOff = at(24);
  if (!usable(baseOff)) return {};
  std::string path = cstr(block, baseOff);
  if (usable(suffixOff)) path += cstr(block, suffixOff);
  // The ANSI code page is not known here; a path it would change is refused.
  for (char c : path) {
    if (uint8_t(c) >= 0x80) return {};
  }
  return path;
}

base::Result<linkFields> parseLnk(std::string_view d) {
  // The fixed header is 76 bytes and starts with its own size.
  if (d.size() < 76 || le32(d, 0) != 76) return base::Fail(ErrNotLnk);
  uint32_t flags = le32(d, 20);
  size_t pos = 76;
  linkFields f;
  if (flags & kHasLinkTargetIDList) {
    if (d.size() < 78) return base::Fail(ErrNotLnk);
    // The list's length field does not count its own two bytes: a list of 6 bytes moves pos from
    // 76 to 84. The result may lie past the end, so each later step compares pos with d.size()
    // before subtracting, which would otherwise wrap around.
    pos = 78 + size_t(le16(d, 76));
  }
  if (flags & kHasLinkInfo) {
    if (pos > d.size() || d.size() - pos < 4) return base::Fail(ErrNotLnk);
    size_t size = le32(d, pos);
    if (size < 28 || size > d.size() - pos) return base::Fail(ErrNotLnk);
    f.linkInfo = linkInfoPath(d.substr(pos, size));
    pos += size;
  }
  // The strings have no tags; only this fixed order and the flags tell which is which, so unwanted
  // ones must still be stepped over.
  for (uint32_t bit :
       {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments, kHasIconLocation}) {
    if ((flags & bit) == 0) continue;
    if (pos > d.size() || d.size() - pos < 2) return base::Fail(ErrNotLnk);
    size_t n = le16(d, pos);
    pos += 2;
    // The count is in characters, and UTF-16 ones take two bytes.
    if (flags & kIsUnicode) n *= 2;
    if (n > d.size() - pos) return base::Fail(ErrNotLnk);
    if (bit == kHasRelativePath) {
      std::string_view s = d.substr(pos, n);
      f.relPath = (flags & kIsUnicode) ? utf16le(s) : std::string(s);
    }
    pos += n;
  }
  while (pos <= d.size() && d.size() - pos >= 8) {
    size_t size = le32(d, pos);
    uint32_t sig = le32(d, pos + 4);
    // The terminal block, with a size below 4, ends the walk here. A damaged block ends it too,
    // keeping the fields found so far. Refusing sizes under 8 also guarantees that pos advances.
    if (size < 8 || size > d.size() - pos) break;
    if (sig == kEnvironmentBlock && size >= kEnvironmentBlockMin) {
      std::string_view block = d.substr(pos, size);
      std::string target = utf16le(block.substr(268, 520));
      if (target.empty()) target = cstr(block.substr(8, 260), 0);
      f.envTarget = std::move(target);
    }
    pos += size;
  }
  return f;
}

// Replaces %NAME% by its value and leaves unknown or empty names as written: with A set to C: and
// B unset, "%A%\x%B%" becomes "C:\x%B%".
std::string expandPercent(std::string_view s, const Lookup& env) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t open = s.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = s.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(s.substr(i, open - i));
    std::string_view name = s.substr(open + 1, close - open - 1);
    std::string value = name.empty() ? std::string() : env(name);
    if (!value.empty()) {
      out += value;
    } else {
      out.append(s.substr(open, close - open + 1));
    }
    // Continues after the closing percent even when the name was unknown, so that sign does not
    // open another name.
    i = close + 1;
  }
  out.append(s.substr(i));
  return out;
}

// Tries the sources in order: the local path, the environment target, then the relative path
// joined to the shortcut's folder.
std::optional<std::string> lnkTarget(const std::string& dir, const Lookup& env,
                                     const linkFields& f) {
  if (!f.linkInfo.empty()) return f.linkInfo;
  if (!f.envTarget.empty()) {
    std::string t = expandPercent(f.envTarget, env);
    // A percent sign left over means a variable may not have been resolved, so the relative path
    // is tried instead.
    if (t.find('%') == std::string::npos) return t;
  }
  if (!f.relPath.empty() && !dir.empty()) return win::JoinPath(dir, f.relPath);
  return std::nullopt;
}

}  // namespace jux::apps
