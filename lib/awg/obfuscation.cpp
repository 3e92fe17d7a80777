/*
 * Parses and checks the settings that change how packets look on the wire, then applies them. Set
 * stores one value at a time, and Validate looks at them together, since some limits span several
 * keys. PreludePackets turns the tag lists from ParseTags into special packets and adds random
 * junk packets after them. Frame puts random padding before a message, and Classify finds the
 * message again from the datagram's size and header value.
 */
#include "lib/awg/obfuscation.h"

#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "lib/awg/constants.h"
#include "lib/awg/crypto.h"
#include "lib/awg/wire.h"
#include "lib/base/base64.h"
#include "lib/base/text.h"

namespace awg {
namespace {

template <typename T>
base::Result<T> parseNumber(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number: from_chars alone would accept "12x" as 12.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return base::Fail(base::Errorf("invalid number {}", base::Quote(s)));
  return v;
}

// A uniform value below n (n > 0), without modulo bias.
uint32_t uniform(uint64_t n) {
  if (n <= 1) return 0;
  // limit is the largest multiple of n within 2^32. For n = 10 it is 4294967290, so the top six
  // values are drawn again; keeping them would favour the remainders 0 to 5.
  uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % n);
  for (;;) {
    uint64_t r = RandomUint32();
    if (r < limit) return uint32_t(r % n);
  }
}

std::string_view trim(std::string_view s) { return base::TrimSpace(s); }

}  // namespace

// The width is computed in 64 bits because the full range 0-4294967295 has 2^32 values, which
// would wrap to 0 in 32 bits.
uint32_t MagicHeader::Pick() const { return lo + uniform(uint64_t(hi) - lo + 1); }

std::string MagicHeader::ToString() const {
  if (lo == hi) return std::to_string(lo);
  return fmt::format("{}-{}", lo, hi);
}

// "7" becomes the range 7-7. In "5-" the part after the dash is empty, so parseNumber rejects it.
base::Result<MagicHeader> MagicHeader::Parse(std::string_view text) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    ASSIGN_OR_RETURN(uint32_t v, parseNumber<uint32_t>(text));
    return MagicHeader{v, v};
  }
  ASSIGN_OR_RETURN(uint32_t lo, parseNumber<uint32_t>(text.substr(0, dash)));
  ASSIGN_OR_RETURN(uint32_t hi, parseNumber<uint32_t>(text.substr(dash + 1)));
  if (lo > hi) return base::Fail(base::Errorf("range {} runs backwards", text));
  return MagicHeader{lo, hi};
}

base::Result<std::vector<Tag>> ParseTags(std::string_view text) {
  std::vector<Tag> tags;
  size_t total = 0;
  while (true) {
    // Characters outside the angle brackets are skipped, so spaces between tags do no harm.
    size_t open = text.find('<');
    if (open == std::string_view::npos) break;
    size_t close = text.find('>', open);
    if (close == std::string_view::npos)
      return base::Fail(base::Errorf("unterminated tag {}", base::Quote(text.substr(open))));
    std::string_view inner = trim(text.substr(open + 1, close - open - 1));
    text = text.substr(close + 1);
    size_t sp = inner.find_first_of(" \t");
    std::string_view name = inner.substr(0, sp);
    std::string_view value =
        sp == std::string_view::npos ? std::string_view() : trim(inner.substr(sp));
    // A '<' inside means an earlier tag was never closed: "<r 4<t>" yields name "r" and value
    // "4<t".
    if (name.find('<') != std::string_view::npos || value.find('<') != std::string_view::npos)
      return base::Fail(base::Errorf("unterminated tag <{}", name));

    Tag tag;
    auto count = [&]() -> base::Status {
      auto n = parseNumber<size_t>(value);
      if (!n) return base::Fail(base::Errorf("tag <{}> needs a byte count", name));
      // Bounding each count also keeps total from overflowing, since total is checked after every
      // addition.
      if (*n == 0 || *n > kMaxMessageSize)
        return base::Fail(base::Errorf("tag <{}>: count {} out of range", name, *n));
      tag.count = *n;
      return base::Ok();
    };
    auto noValue = [&]() -> base::Status {
      if (!value.empty()) return base::Fail(base::Errorf("tag <{}> takes no value", name));
      return base::Ok();
    };
    if (name == "b") {
      std::string_view hex = value;
      // The prefix is optional: "0x0aff" and "0aff" both give the two bytes 0a and ff.
      if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
      if (hex.empty()) return base::Fail(base::Errorf("tag <b> needs hex bytes"));
      if (hex.size() % 2 != 0)
        return base::Fail(base::Errorf("tag <b>: odd number of hex digits in {}", value));
      auto bytes = base::HexDecodeBytes(hex);
      if (!bytes) return base::Fail(base::Errorf("tag <b>: {} is not hex", value));
      tag.kind = Tag::Kind::kBytes;
      tag.bytes = std::move(*bytes);
      tag.count = tag.bytes.size();
    } else if (name == "r" || name == "rc" || name == "rd" || name == "dz") {
      RETURN_IF_ERROR(count());
      tag.kind = name == "r"    ? Tag::Kind::kRandom
                 : name == "rc" ? Tag::Kind::kRandomLetters
                 : name == "rd" ? Tag::Kind::kRandomDigits
                                : Tag::Kind::kZeros;
    } else if (name == "t" || name == "c") {
      RETURN_IF_ERROR(noValue());
      tag.kind = name == "t" ? Tag::Kind::kTimestamp : Tag::Kind::kCounter;
      // Matches the four bytes BuildSpecialPacket writes for either kind, so total stays equal to
      // the built size.
      tag.count = 4;
    } else if (name == "d" || name == "ds") {
      // Data tags: special packets carry no data, so they add nothing.
      RETURN_IF_ERROR(noValue());
      // Nothing is pushed, so text holding only such tags ends in the "no tags" error below.
      continue;
    } else if (name == "wt") {
      // A pause between packets in one older version; we send without pausing.
      auto ms = parseNumber<uint32_t>(value);
      // The wait is still checked, so a malformed value is reported even though the tag has no
      // effect.
      if (!ms || *ms > 5000) return base::Fail(base::Errorf("tag <wt>: bad wait {}", value));
      continue;
    } else {
      return base::Fail(base::Errorf("unknown tag <{}>", name));
    }
    total += tag.count;
    if (total > kMaxMessageSize)
      return base::Fail(base::Errorf("special packet longer than {} bytes", kMaxMessageSize));
    tags.push_back(std::move(tag));
  }
  if (tags.empty()) return base::Fail(base::Errorf("no tags"));
  return tags;
}

// Appends each tag's bytes in list order. Random tags are drawn afresh on every call, so the same
// list gives different packets of equal length.
std::vector<uint8_t> BuildSpecialPacket(const std::vector<Tag>& tags, uint32_t counter,
                                        base::Time now) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<uint8_t> out;
  for (const Tag& t : tags) {
    size_t at = out.size();
    switch (t.kind) {
      case Tag::Kind::kBytes:
        out.insert(out.end(), t.bytes.begin(), t.bytes.end());
        break;
      case Tag::Kind::kRandom:
        out.resize(at + t.count);
        RandomBytes(std::span(out.data() + at, t.count));
        break;
      case Tag::Kind::kRandomLetters:
        for (size_t k = 0; k < t.count; k++) out.push_back(uint8_t(kLetters[uniform(52)]));
        break;
      case Tag::Kind::kRandomDigits:
        for (size_t k = 0; k < t.count; k++) out.push_back(uint8_t('0' + uniform(10)));
        break;
      case Tag::Kind::kZeros:
        out.resize(at + t.count, 0);
        break;
      case Tag::Kind::kTimestamp:
      case Tag::Kind::kCounter: {
        uint32_t v =
            t.kind == Tag::Kind::kCounter
                ? counter
                : uint32_t(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
                               .count());
        // Most significant byte first: a counter of 258 is written as 00 00 01 02.
        for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
        break;
      }
    }
  }
  return out;
}

// Gatekeeper for Set, which indexes into the key's characters without checking them.
bool Obfuscation::IsKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1",
                                               "h2", "h3",   "h4",   "i1", "i2", "i3", "i4", "i5"};
  for (auto k : kKeys)
    if (k == key) return true;
  return false;
}

// The key must be one that IsKey accepts: an empty key would be read out of bounds, and the digit
// picks the array slot, "h3" meaning h[2].
base::Status Obfuscation::Set(std::string_view key, std::string_view value) {
  if (key[0] == 'h') {
    ASSIGN_OR_RETURN(h[key[1] - '1'], MagicHeader::Parse(value));
    return base::Ok();
  }
  if (key[0] == 'i') {
    size_t n = size_t(key[1] - '1');
    // An empty value switches the special packet off; text and tags are cleared together so that
    // they stay in step.
    if (value.empty()) {
      i[n].clear();
      i_tags[n].clear();
      return base::Ok();
    }
    ASSIGN_OR_RETURN(i_tags[n], ParseTags(value));
    // The original text is kept beside the parsed tags so that UapiLines can print it back
    // unchanged.
    i[n] = std::string(value);
    return base::Ok();
  }
  ASSIGN_OR_RETURN(int v, parseNumber<int>(value));
  // Parsing as signed lets "-1" get this message instead of being called an invalid number.
  if (v < 0) return base::Fail(base::Errorf("negative value {}", v));
  if (key == "jc") {
    jc = v;
  } else if (key == "jmin") {
    jmin = v;
  } else if (key == "jmax") {
    jmax = v;
  } else if (key == "s1") {
    s1 = v;
  } else if (key == "s2") {
    s2 = v;
  } else if (key == "s3") {
    s3 = v;
  } else if (key == "s4") {
    s4 = v;
  }
  return base::Ok();
}

// Separate from Set because keys arrive one at a time: a new jmin may exceed the old jmax until
// the new jmax is set as well.
base::Status Obfuscation::Validate() const {
  if (jc > 1024) return base::Fail(base::Errorf("jc {} too large", jc));
  // Zero counts as unset here, so jmin alone is accepted; PreludePackets then uses it as the upper
  // bound too.
  if (jmin > 0 && jmax > 0 && jmin > jmax)
    return base::Fail(base::Errorf("jmin {} above jmax {}", jmin, jmax));
  if (jmax > int(kMaxMessageSize) || jmin > int(kMaxMessageSize))
    return base::Fail(base::Errorf("junk size {} too large", std::max(jmin, jmax)));
  const size_t sizes[4] = {kMessageInitiationSize, kMessageResponseSize, kMessageCookieReplySize,
                           kMessageTransportSize};
  const int pads[4] = {s1, s2, s3, s4};
  for (int t = 0; t < 4; t++) {
    // The padding must leave room for the message: each s value is added to the fixed or smallest
    // size of its own type.
    if (size_t(pads[t]) + sizes[t] > kMaxMessageSize)
      return base::Fail(base::Errorf("s{} {} too large", t + 1, pads[t]));
  }
  for (int a = 1; a <= 4; a++) {
    for (int b = a + 1; b <= 4; b++) {
      MagicHeader x = Header(a), y = Header(b);
      // Two closed ranges overlap when each starts no later than the other ends: 5-10 and 10-20
      // share 10. Classify could not tell types apart by header value if they did.
      if (x.lo <= y.hi && y.lo <= x.hi)
        return base::Fail(base::Errorf("h{} and h{} overlap", a, b));
    }
  }
  return base::Ok();
}

// Zero numbers, unset headers and empty special packets are left out, so default settings give an
// empty string.
std::string Obfuscation::UapiLines() const {
  std::string out;
  auto num = [&](std::string_view k, int v) {
    if (v != 0) out += fmt::format("{}={}\n", k, v);
  };
  num("jc", jc);
  num("jmin", jmin);
  num("jmax", jmax);
  num("s1", s1);
  num("s2", s2);
  num("s3", s3);
  num("s4", s4);
  for (int t = 0; t < 4; t++)
    if (h[t]) out += fmt::format("h{}={}\n", t + 1, h[t]->ToString());
  for (int n = 0; n < 5; n++)
    if (!i[n].empty()) out += fmt::format("i{}={}\n", n + 1, i[n]);
  return out;
}

// jmin and jmax are not consulted, since without jc no junk packet is built.
bool Obfuscation::Active() const {
  if (jc || s1 || s2 || s3 || s4) return true;
  // A header set to exactly its own type number, such as h1=1, changes nothing on the wire and
  // does not count.
  for (int t = 0; t < 4; t++)
    if (h[t] && !(h[t]->lo == uint32_t(t + 1) && h[t]->hi == uint32_t(t + 1))) return true;
  for (const auto& s : i)
    if (!s.empty()) return true;
  return false;
}

std::vector<std::vector<uint8_t>> Obfuscation::PreludePackets(base::Time now) const {
  std::vector<std::vector<uint8_t>> out;
  // Starts at a random value and rises by one per special packet built; empty slots use up no
  // number.
  uint32_t counter = RandomUint32();
  for (const auto& tags : i_tags) {
    if (tags.empty()) continue;
    out.push_back(BuildSpecialPacket(tags, counter++, now));
  }
  // The max keeps hi - lo from going negative when jmax is unset: jmin 40 with jmax 0 gives
  // 40-byte packets, and with jmax 70 gives 40 to 70.
  int lo = jmin, hi = std::max(jmin, jmax);
  for (int k = 0; k < jc; k++) {
    std::vector<uint8_t> junk(size_t(lo) + uniform(uint64_t(hi - lo) + 1));
    RandomBytes(junk);
    out.push_back(std::move(junk));
  }
  return out;
}

// t selects the padding length only; the header value inside msg is copied as it stands.
std::vector<uint8_t> Obfuscation::Frame(int t, std::span<const uint8_t> msg) const {
  size_t pad = Padding(t);
  std::vector<uint8_t> out(pad + msg.size());
  if (pad > 0) RandomBytes(std::span(out.data(), pad));
  memcpy(out.data() + pad, msg.data(), msg.size());
  return out;
}

Obfuscation::Classified Obfuscation::Classify(std::span<const uint8_t> d) const {
  const size_t n = d.size();
  auto typeAt = [&](size_t off) { return ReadLE32(d.data() + off); };
  const size_t sizes[3] = {kMessageInitiationSize, kMessageResponseSize, kMessageCookieReplySize};
  for (int t = 1; t <= 3; t++) {
    size_t pad = Padding(t);
    // The exact size test comes first, so typeAt reads only within the datagram. With s1 = 20, an
    // initiation must be 168 bytes, its type at offset 20.
    if (n == pad + sizes[t - 1] && Header(t).Contains(typeAt(pad))) return {uint32_t(t), pad};
  }
  // Transport packets vary in length, so only a minimum can be required; the fixed-size types are
  // tried first because their match is stricter.
  if (n >= size_t(s4) + kMessageTransportSize && Header(4).Contains(typeAt(size_t(s4))))
    return {kMessageTransportType, size_t(s4)};
  // Older peers sent keepalives without the s4 prefix: take those too.
  if (s4 > 0 && n == kMessageKeepaliveSize && Header(4).Contains(typeAt(0)))
    return {kMessageTransportType, 0};
  return {};
}

}  // namespace awg
