// The machine's identity towards the site: the user agent, the Windows
// version text and the device model. The registry and RtlGetVersion are read
// once per process; nothing here fails (a missing fact is an empty or default
// text).
#pragma once

#include <string>
#include <string_view>

#include "lib/win/osinfo.h"
#include "lib/win/registry.h"

namespace jux::platform {

struct Facts {
  std::string os;       // always "windows"
  std::string version;  // "Windows 11 Pro 23H2 (22631)"
  std::string model;    // "LENOVO 20XW", or "Windows PC"
};

// "JuxClient/<version> (windows; <version text>)", or
// "JuxClient/<version> (windows)" when the version text is empty.
std::string UserAgent(std::string_view version);

// The facts, computed on the first call (concurrent first callers wait for
// that one computation) and constant afterwards.
const Facts& Info();

// The steps of Info over given facilities (tests seed their own).
std::string windowsVersion(win::OsInfo& os, win::Registry& reg);
std::string deviceModel(win::Registry& reg);
std::string userAgentFor(std::string_view version, std::string_view versionText);
// Printable ASCII only, white space collapsed, at most 100 bytes.
std::string clean(std::string_view s);
bool isPlaceholder(std::string_view s);

}  // namespace jux::platform
