/*
 * Turns version texts into four numbers and orders them. Parse needs exactly three numeric parts
 * before the first dash; what follows the dash can only supply the build number. Less parses both
 * sides and compares the numbers, so a leading "v" or a trailing "+" does not matter.
 */
#include "internal/version/version.h"

#include <charconv>
#include <tuple>
#include <vector>

#include "lib/base/text.h"

namespace jux::version {

namespace {

// Go's strconv.Atoi: an optional sign, then decimal digits only.
bool atoi(std::string_view s, int64_t& out) {
  // from_chars accepts a minus but no plus, so the plus goes first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc() && p == end;
}

}  // namespace

Parsed Parse(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.starts_with("v")) s.remove_prefix(1);
  s = base::TrimSpace(s);
  if (s.ends_with("+")) s.remove_suffix(1);
  std::string_view core = s, rest;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    rest = s.substr(dash + 1);
  }
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = core.find('.', start);
    parts.push_back(
        core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  Parsed p;
  // atoi may already have filled some fields when a later part fails, so a fresh Parsed is
  // returned.
  if (parts.size() != 3 || !atoi(parts[0], p.major) || !atoi(parts[1], p.minor) ||
      !atoi(parts[2], p.patch)) {
    return Parsed{};
  }
  // The build counts only before a second dash: "5-g0abc" gives 5, "5" alone leaves 0.
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    // For "5x" atoi stores 5 before it fails, hence the reset.
    if (!atoi(rest.substr(0, dash), p.build)) p.build = 0;
  }
  p.ok = true;
  return p;
}

bool Less(std::string_view a, std::string_view b) {
  Parsed pa = Parse(a), pb = Parse(b);
  if (!pa.ok) return pb.ok;
  if (!pb.ok) return false;
  return std::tie(pa.major, pa.minor, pa.patch, pa.build) <
         std::tie(pb.major, pb.minor, pb.patch, pb.build);
}

}  // namespace jux::version
