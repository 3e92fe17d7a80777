#include "lib/awg/obfuscation.h"

#include <charconv>

#include <fmt/format.h>

#include "lib/awg/constants.h"

namespace awg {
namespace {

template <typename T>
base::Result<T> parseNumber(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return base::Fail(base::Errorf("invalid number {}", s));
  return v;
}

}  // namespace

std::string MagicHeader::ToString() const {
  if (lo == hi) return std::to_string(lo);
  return fmt::format("{}-{}", lo, hi);
}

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

bool Obfuscation::IsKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1",
                                               "h2", "h3",   "h4",   "i1", "i2", "i3", "i4", "i5"};
  for (auto k : kKeys)
    if (k == key) return true;
  return false;
}

base::Status Obfuscation::Set(std::string_view key, std::string_view value) {
  if (key[0] == 'h') {
    ASSIGN_OR_RETURN(h[key[1] - '1'], MagicHeader::Parse(value));
    return base::Ok();
  }
  if (key[0] == 'i') {
    i[key[1] - '1'] = std::string(value);
    return base::Ok();
  }
  ASSIGN_OR_RETURN(int v, parseNumber<int>(value));
  if (v < 0) return base::Fail(base::Errorf("negative value {}", v));
  if (key[0] == 'j' && v == 0) return base::Fail(base::Errorf("{} must be greater than 0", key));
  if (key == "jc")
    jc = v;
  else if (key == "jmin")
    jmin = v;
  else if (key == "jmax")
    jmax = v;
  else if (key == "s1")
    s1 = v;
  else if (key == "s2")
    s2 = v;
  else if (key == "s3")
    s3 = v;
  else if (key == "s4")
    s4 = v;
  return base::Ok();
}

base::Status Obfuscation::Validate() const {
  if (jmin > jmax) return base::Fail(base::Errorf("jmin {} above jmax {}", jmin, jmax));
  if (jmax > int(kMaxMessageSize)) return base::Fail(base::Errorf("jmax {} too large", jmax));
  const size_t sizes[4] = {kMessageInitiationSize, kMessageResponseSize, kMessageCookieReplySize,
                           kMessageTransportSize};
  const int pads[4] = {s1, s2, s3, s4};
  for (int t = 0; t < 4; t++) {
    if (size_t(pads[t]) + sizes[t] > kMaxMessageSize)
      return base::Fail(base::Errorf("s{} {} too large", t + 1, pads[t]));
  }
  for (int a = 1; a <= 4; a++) {
    for (int b = a + 1; b <= 4; b++) {
      MagicHeader x = Header(a), y = Header(b);
      if (x.lo <= y.hi && y.lo <= x.hi)
        return base::Fail(base::Errorf("h{} and h{} overlap", a, b));
    }
  }
  return base::Ok();
}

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

bool Obfuscation::Active() const {
  if (jc || s1 || s2 || s3 || s4) return true;
  for (int t = 0; t < 4; t++)
    if (h[t] && !(h[t]->lo == uint32_t(t + 1) && h[t]->hi == uint32_t(t + 1))) return true;
  for (const auto& s : i)
    if (!s.empty()) return true;
  return false;
}

}  // namespace awg
