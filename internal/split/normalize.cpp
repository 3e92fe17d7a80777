// Name normalisation and the sanity filters shared by the table, the Russian
// lists and the account.
#include <algorithm>

#include "internal/split/split.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::split {

std::string normalize(std::string_view in) {
  std::string s = base::ToLower(base::TrimSpace(in));
  if (size_t p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  if (size_t p = s.find_first_of("/?#"); p != std::string::npos) s.resize(p);
  if (size_t p = s.rfind('@'); p != std::string::npos) s = s.substr(p + 1);
  if (size_t p = s.find(':'); p != std::string::npos) {
    std::string_view port = std::string_view(s).substr(p + 1);
    if (!port.empty() &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      s.resize(p);
    }
  }
  if (s.ends_with('.')) s.pop_back();
  if (s.size() >= 2 && s.starts_with("*.")) s = s.substr(2);
  if (s.size() >= 4 && s.starts_with("www.")) s = s.substr(4);
  if (s.empty()) return s;
  // An ASCII name maps to itself, or fails and is kept: either way it stays.
  // Any ASCII byte other than a letter, digit, hyphen or dot breaks the
  // host-name (STD3) rules, so the text is kept as it is.
  bool ascii = true;
  for (char c : s) {
    uint8_t b = uint8_t(c);
    if (b >= 0x80) {
      ascii = false;
    } else if (!((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.')) {
      return s;
    }
  }
  if (ascii) return s;
  auto converted = base::ToASCII(s);
  return !converted || converted->empty() ? s : *converted;
}

std::vector<std::string> saneDomains(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& d : in) {
    if (normalize(d).find('.') != std::string::npos) out.push_back(d);
  }
  return out;
}

std::vector<std::string> saneCIDRs(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& e : in) {
    std::string_view t = base::TrimSpace(e);
    if (auto p = base::ParsePrefix(t)) {
      int min = p->Addr().Is4() ? 8 : 16;
      if (p->Bits() >= min) out.push_back(e);
      continue;
    }
    if (auto a = base::ParseAddr(t)) out.push_back(a->String());
  }
  return out;
}

std::optional<base::Prefix> parseCIDR(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  if (auto p = base::ParsePrefix(s)) return *p;
  if (auto a = base::ParseAddr(s)) {
    base::IPAddr bare = a->WithZone("");
    return base::Prefix(bare, bare.BitLen());
  }
  return std::nullopt;
}

}  // namespace jux::split
