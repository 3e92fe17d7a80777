/*
 * Turns address text into values and back, and moves those values in and out of socket structures.
 * ParseAddr picks the IPv4 or IPv6 parser, and ParsePrefix and ParseAddrPort cut their text apart
 * and hand the address part to it. Both families share one 16-byte layout, so masking, comparing
 * and hashing need little code per family, and a separate kind tells real IPv4 from its mapped
 * IPv6 form. Range tests unmap first where a mapped address should count as its IPv4 one.
 * SplitHostPort works on text alone and accepts host names. Bad input comes back as an error or as
 * the invalid value.
 */
#include "lib/base/ip.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "lib/base/text.h"

namespace base {
namespace {

// Both arguments are quoted into the message; `at` is the unread rest of the text, left out when
// empty.
Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  if (!at.empty()) return Errorf("ParseAddr({}): {} (at {})", Quote(in), msg, Quote(at));
  return Errorf("ParseAddr({}): {}", Quote(in), msg);
}

// The first 12 bytes of ::ffff:a.b.c.d; the IPv4 bytes follow at index 12.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Parses dotted-quad text s[begin, end) of `in` into out[0..3].
Status parseIPv4Fields(std::string_view in, size_t begin, size_t end, uint8_t* out) {
  // val and digits describe the field being read, pos the number of fields already stored. A dot
  // stores a field; the last one has no dot and is stored after the loop. On failure, out may be
  // partly written.
  int val = 0;
  int pos = 0;
  int digits = 0;
  std::string_view s = in.substr(begin, end - begin);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A lone 0 is a valid field, but a second digit after it is not, so "01" cannot be mistaken
      // for octal.
      if (digits == 1 && val == 0)
        return Fail(addrError(in, "IPv4 field has octet with leading zero"));
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so val never passes 2559 and cannot overflow.
      if (val > 255) return Fail(addrError(in, "IPv4 field has value >255"));
    } else if (c == '.') {
      // Catches a leading dot, a trailing dot and two in a row. With these refused, each stored
      // field has at least one digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.')
        return Fail(addrError(in, "IPv4 field must have at least one digit", s.substr(i)));
      // Three fields are already stored, so another dot would mean a fifth; this also keeps pos
      // inside out.
      if (pos == 3) return Fail(addrError(in, "IPv4 address too long"));
      out[pos++] = uint8_t(val);
      val = 0;
      digits = 0;
    } else {
      return Fail(addrError(in, "unexpected character", s.substr(i)));
    }
  }
  // Text without three dots ends here, including the empty string.
  if (pos < 3) return Fail(addrError(in, "IPv4 address too short"));
  out[3] = uint8_t(val);
  return Ok();
}

Result<IPAddr> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> b{};
  RETURN_IF_ERROR(parseIPv4Fields(s, 0, s.size(), b.data()));
  return IPAddr::From4(b);
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads groups from left to right into ip, with i as the next free byte and ellipsis as the byte
// where "::" stood, or -1. The groups after "::" are first stored right behind those before it and
// moved to the end once their number is known. Errors quote the whole input `in`, while s shrinks
// as it is read.
Result<IPAddr> parseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The zone is cut off at the first '%' before any group is read, so its text may hold dots or
  // colons.
  if (size_t p = s.find('%'); p != std::string_view::npos) {
    zone = s.substr(p + 1);
    s = s.substr(0, p);
    if (zone.empty()) return Fail(addrError(in, "zone must be a non-empty string"));
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  // A leading "::" needs its own step, because the loop below expects digits first and would
  // refuse a colon.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IPAddr::IPv6Unspecified().WithZone(std::string(zone));
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int v = hexVal(s[off]);
      if (v < 0) break;
      acc = (acc << 4) + uint32_t(v);
      // Fires on the fifth digit, so acc holds at most 16 bits when it is split into two bytes.
      if (off > 3)
        return Fail(addrError(in, "each colon-separated field must have at most 4 hex digits", s));
    }
    // Also refuses a single leading colon and the third colon of ":::".
    if (off == 0)
      return Fail(addrError(in, "each colon-separated field must have at least one digit", s));
    // The digits just read were the first decimal field, not hex. acc is dropped and the text is
    // read again from the start of that field.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the IPv4 part must fill bytes 12 to 15; with it, any place with four bytes
      // left will do.
      if (ellipsis < 0 && i != 12)
        return Fail(addrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      if (i + 4 > 16)
        return Fail(addrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      RETURN_IF_ERROR(parseIPv4Fields(in, end - s.size(), end, ip.data() + i));
      s = {};
      i += 4;
      break;
    }
    ip[i] = uint8_t(acc >> 8);
    ip[i + 1] = uint8_t(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(addrError(in, "unexpected character, want colon", s));
    // The colon is dropped next and s[0] read again, so a character must follow it.
    if (s.size() == 1) return Fail(addrError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(addrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      // "::" may end the address, as in "fe80::"; the loop would otherwise ask for a digit.
      if (s.empty()) break;
    }
  }
  // Reached with text left when all 16 bytes are full, as with a ninth group.
  if (!s.empty()) return Fail(addrError(in, "trailing garbage after address", s));
  // Opens the gap. For "1::2", i is 4 and ellipsis 2, so n is 12: bytes 3 and 2 move to 15 and 14,
  // then bytes 2 to 13 are zeroed. Moving from the back keeps overlapping bytes from being
  // overwritten before they are copied.
  if (i < 16) {
    if (ellipsis < 0) return Fail(addrError(in, "address string too short"));
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return Fail(addrError(in, "the :: must expand to at least one field of zeros"));
  }
  return IPAddr::From16(ip).WithZone(std::string(zone));
}

// Takes decimal digits only, without a sign. The limit is tested after each digit, so v cannot
// overflow, and *port is written only on success.
bool parsePort(std::string_view s, uint16_t* port) {
  if (s.empty()) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
    if (v > 65535) return false;
  }
  *port = uint16_t(v);
  return true;
}

}  // namespace

IPAddr IPAddr::From4(const std::array<uint8_t, 4>& b) {
  IPAddr a;
  a.kind_ = Kind::kV4;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.addr_.begin());
  std::copy(b.begin(), b.end(), a.addr_.begin() + 12);
  return a;
}

IPAddr IPAddr::From16(const std::array<uint8_t, 16>& b) {
  IPAddr a;
  a.kind_ = Kind::kV6;
  a.addr_ = b;
  return a;
}

IPAddr IPAddr::FromBytes(std::span<const uint8_t> b) {
  if (b.size() == 4) return From4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return From16(a);
  }
  return {};
}

IPAddr IPAddr::IPv6Loopback() {
  std::array<uint8_t, 16> a{};
  a[15] = 1;
  return From16(a);
}

// Real IPv4 has the same leading bytes, so the Is6 test is what tells the two apart.
bool IPAddr::Is4In6() const {
  return Is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), addr_.begin());
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4(As4());
}

int IPAddr::BitLen() const {
  switch (kind_) {
    case Kind::kV4:
      return 32;
    case Kind::kV6:
      return 128;
    default:
      return 0;
  }
}

// Only IPv6 carries a zone; for other kinds the request is ignored and the address returned
// unchanged.
IPAddr IPAddr::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  IPAddr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

std::array<uint8_t, 4> IPAddr::As4() const {
  if (Is4() || Is4In6()) return {addr_[12], addr_[13], addr_[14], addr_[15]};
  return {};
}

// The result is raw bytes, not text, and may contain zero bytes.
std::string IPAddr::Bytes() const {
  const char* p = reinterpret_cast<const char*>(addr_.data());
  if (Is4()) return std::string(p + 12, 4);
  if (Is6()) return std::string(p, 16);
  return {};
}

bool IPAddr::IsLoopback() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.addr_[12] == 127;
  // Compares the bytes alone, so a zone does not matter.
  if (a.Is6()) return a.addr_ == IPv6Loopback().addr_;
  return false;
}

bool IPAddr::IsPrivate() const {
  IPAddr a = Unmap();
  if (a.Is4()) {
    const auto& b = a.addr_;
    // The mask keeps the top four bits of the second byte, so 172.16 to 172.31 match and 172.32
    // does not.
    return b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) || (b[12] == 192 && b[13] == 168);
  }
  if (a.Is6()) return (a.addr_[0] & 0xfe) == 0xfc;
  return false;
}

bool IPAddr::IsUnspecified() const {
  if (Is4()) return As4() == std::array<uint8_t, 4>{};
  if (Is6()) return addr_ == std::array<uint8_t, 16>{};
  return false;
}

bool IPAddr::IsLinkLocalUnicast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.addr_[12] == 169 && a.addr_[13] == 254;
  if (a.Is6()) return a.addr_[0] == 0xfe && (a.addr_[1] & 0xc0) == 0x80;
  return false;
}

bool IPAddr::IsLinkLocalMulticast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.addr_[12] == 224 && a.addr_[13] == 0 && a.addr_[14] == 0;
  if (a.Is6()) return a.addr_[0] == 0xff && (a.addr_[1] & 0x0f) == 0x02;
  return false;
}

bool IPAddr::IsMulticast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return (a.addr_[12] & 0xf0) == 0xe0;
  if (a.Is6()) return a.addr_[0] == 0xff;
  return false;
}

bool IPAddr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  IPAddr a = Unmap();
  if (a.Is4() && a.As4() == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !a.IsUnspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

std::string IPAddr::String() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", addr_[12], addr_[13], addr_[14], addr_[15]);
  if (!Is6()) return "invalid IP";
  std::string out;
  if (Is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", addr_[12], addr_[13], addr_[14], addr_[15]);
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = uint16_t(addr_[2 * i] << 8 | addr_[2 * i + 1]);
    // The longest run of two or more zero groups, the first one on a tie.
    int bestStart = -1, bestLen = 0;
    // Jumps from run to run. The strict comparison keeps the earlier of two equal runs, and a
    // single zero group is never shortened.
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i >= 2 && j - i > bestLen) {
        bestStart = i;
        bestLen = j - i;
      }
      i = j;
    }
    // For 2001:db8:0:0:1:0:0:1 the run starts at 2 with length 2, giving "2001:db8::1:0:0:1". The
    // "::" already separates its neighbours, so the group right after the run gets no colon. With
    // no run, bestStart stays -1 and neither test on it matches.
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        i += bestLen - 1;
        continue;
      }
      if (i > 0 && i != bestStart + bestLen) out.push_back(':');
      out += fmt::format("{:x}", g[i]);
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out += zone_;
  }
  return out;
}

std::strong_ordering IPAddr::operator<=>(const IPAddr& o) const {
  if (auto c = BitLen() <=> o.BitLen(); c != 0) return c;
  if (auto c = addr_ <=> o.addr_; c != 0) return c;
  return zone_ <=> o.zone_;
}

// Mixes in kind, bytes and zone, the same fields equality compares, so equal addresses hash alike.
size_t IPAddr::Hash() const {
  uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(kind_);
  for (uint8_t b : addr_) h = (h ^ b) * 1099511628211ull;
  if (!zone_.empty()) h ^= std::hash<std::string>()(zone_) * 31;
  return static_cast<size_t>(h);
}

Result<IPAddr> ParseAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') return parseIPv4(s);
    if (c == ':') return parseIPv6(s);
    if (c == '%') return Fail(addrError(s, "missing IPv6 address"));
  }
  return Fail(addrError(s, "unable to parse IP"));
}

// ---- Prefix ----

Prefix::Prefix(IPAddr addr, int bits) : addr_(addr.WithZone("")), bits_(bits) {
  // The zone is already gone here. Bad input resets both fields, so every prefix refused here
  // equals the default one.
  if (!addr_.IsValid() || bits < 0 || bits > addr_.BitLen()) {
    addr_ = IPAddr();
    bits_ = -1;
  }
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  std::array<uint8_t, 16> b = addr_.As16();
  // IPv4 bits sit behind 96 bits of mapping prefix, so a /20 keeps 116 bits of the array.
  int bits = bits_ + (addr_.Is4() ? 96 : 0);
  for (int i = 0; i < 16; ++i) {
    // keep is how many leading bits of this byte survive, 0 to 8. The shift moves that many ones
    // into the low byte: for keep 4, 0xff00 >> 4 is 0x0ff0, whose low byte is 0xf0.
    int keep = std::clamp(bits - 8 * i, 0, 8);
    b[i] &= uint8_t(0xff00 >> keep);
  }
  IPAddr a = IPAddr::From16(b);
  // From16 made an IPv6 value, so IPv4 has to be turned back. At least 96 bits were kept, so the
  // mapping prefix is intact and Unmap recognises it.
  if (addr_.Is4()) a = a.Unmap();
  return Prefix(a, bits_);
}

bool Prefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.Zone().empty()) return false;
  // A mapped address counts as IPv6 here; a caller wanting it matched against IPv4 prefixes must
  // unmap it first.
  if (ip.BitLen() == 0 || ip.BitLen() != addr_.BitLen()) return false;
  return Prefix(ip, bits_).Masked().Addr() == Masked().Addr();
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.BitLen() != o.addr_.BitLen()) return false;
  int bits = std::min(bits_, o.bits_);
  return Prefix(addr_, bits).Masked().Addr() == Prefix(o.addr_, bits).Masked().Addr();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return Fail(Errorf("netip.ParsePrefix({}): {}", Quote(s), msg));
  };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto ip = ParseAddr(s.substr(0, slash));
  if (!ip) return fail(ip.error().Message());
  if (ip->Is6() && !ip->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bitsText = s.substr(slash + 1);
  int bits = 0;
  bool ok =
      !bitsText.empty() && (bitsText.size() == 1 || (bitsText[0] >= '1' && bitsText[0] <= '9'));
  if (ok) {
    auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    ok = ec == std::errc() && p == bitsText.data() + bitsText.size();
  }
  if (!ok) return fail("bad bits after slash: " + Quote(bitsText));
  if (bits < 0 || bits > ip->BitLen()) return fail("prefix length out of range");
  return Prefix(*ip, bits);
}

// ---- AddrPort ----

std::string AddrPort::String() const {
  if (addr_.Is4()) return fmt::format("{}:{}", addr_.String(), port_);
  if (addr_.Is6()) return fmt::format("[{}]:{}", addr_.String(), port_);
  return fmt::format("invalid AddrPort");
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  // The last colon starts the port, since IPv6 text has colons of its own.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error::New("not an ip:port"));
  std::string_view ip = s.substr(0, colon);
  std::string_view portText = s.substr(colon + 1);
  if (ip.empty()) return Fail(Error::New("no IP"));
  if (portText.empty()) return Fail(Error::New("no port"));
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Fail(Error::New("missing ]"));
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  uint16_t port = 0;
  if (!parsePort(portText, &port))
    return Fail(Errorf("invalid port {} parsing {}", Quote(portText), Quote(s)));
  ASSIGN_OR_RETURN(IPAddr addr, ParseAddr(ip));
  if (v6 && addr.Is4())
    return Fail(Errorf("invalid ip:port {}, square brackets can only be used with IPv6 addresses",
                       Quote(s)));
  if (!v6 && addr.Is6())
    return Fail(Errorf("invalid ip:port {}, IPv6 addresses must be surrounded by square brackets",
                       Quote(s)));
  return AddrPort(addr, port);
}

// ---- host:port text ----

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  // Quotes nothing: the address goes into the message as it was given.
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", hp, why)); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  // Offsets from which a stray '[' and ']' are searched. They move past the legitimate pair in the
  // bracketed form and stay 0 otherwise.
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(kMissingPort);
    // The port's colon must directly follow the bracket. "[::1]:80:90" has a colon there but not
    // the last one, so it has too many; "[::1]80:90" has none there.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // Without brackets a second colon is ambiguous, so "::1:80" is an error.
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ---- sockaddr ----

Result<socklen_t> ToSockaddr(const AddrPort& ap, sockaddr_storage* ss) {
  // Clears fields not set below, such as the flow label, and leaves the scope id at 0 without a
  // zone.
  std::memset(ss, 0, sizeof(*ss));
  const IPAddr& a = ap.Addr();
  if (a.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.Port());
    auto b = a.As4();
    // The address bytes are already in network order, so they are copied as they are; only the
    // port needs htons.
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return socklen_t(sizeof(sockaddr_in));
  }
  if (a.Is6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(ap.Port());
    auto b = a.As16();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
    if (!a.Zone().empty()) {
      const std::string& z = a.Zone();
      uint32_t id = 0;
      // A zone that is entirely a decimal number is used as the index itself; anything else is
      // looked up as an interface name on this machine.
      auto [p, ec] = std::from_chars(z.data(), z.data() + z.size(), id);
      if (ec != std::errc() || p != z.data() + z.size()) {
        id = if_nametoindex(z.c_str());
        if (id == 0) return Fail(Errorf("unknown IPv6 zone {}", Quote(z)));
      }
      sin6->sin6_scope_id = id;
    }
    return socklen_t(sizeof(sockaddr_in6));
  }
  return Fail(Error::New("invalid address"));
}

Result<AddrPort> FromSockaddr(const sockaddr* sa, socklen_t len) {
  // The family field must lie within len before it is read; each branch then checks for its full
  // structure.
  if (sa == nullptr || len < socklen_t(sizeof(sa_family_t)))
    return Fail(Error::New("short socket address"));
  if (sa->sa_family == AF_INET) {
    if (len < socklen_t(sizeof(sockaddr_in))) return Fail(Error::New("short socket address"));
    sockaddr_in sin;
    // Copied to a local, so the caller's buffer needs no particular alignment.
    std::memcpy(&sin, sa, sizeof(sin));
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    return AddrPort(IPAddr::From4(b), ntohs(sin.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    if (len < socklen_t(sizeof(sockaddr_in6))) return Fail(Error::New("short socket address"));
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof(sin6));
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    IPAddr a = IPAddr::From16(b);
    // Scope id 0 means no zone. An index whose interface has no name becomes decimal text, which
    // ToSockaddr accepts back.
    if (sin6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      if (if_indextoname(sin6.sin6_scope_id, name) != nullptr)
        a = a.WithZone(name);
      else
        a = a.WithZone(std::to_string(sin6.sin6_scope_id));
    }
    return AddrPort(a, ntohs(sin6.sin6_port));
  }
  return Fail(Errorf("unsupported address family {}", sa->sa_family));
}

}  // namespace base
