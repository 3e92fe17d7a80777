// Build versions as the site names them: "1.2.3", "v1.2.3", "1.2.3-5-g0abc"
// (the fifth commit after 1.2.3).
#pragma once

#include <cstdint>
#include <string_view>

namespace jux::version {

// This build's version, as the site client's user agent, reports, update
// checks, the status and `juxctl version` give it.
inline constexpr std::string_view kBuild = "0.4.49";

struct Parsed {
  int64_t major = 0, minor = 0, patch = 0, build = 0;
  bool ok = false;  // the text is a version
};

Parsed Parse(std::string_view text);
// Whether a is older than b; a text that is no version is older than any
// version and not older than another non-version.
bool Less(std::string_view a, std::string_view b);

}  // namespace jux::version
