// Functions other packages install into the local API at start.
#pragma once

#include <atomic>
#include <string>

namespace jux::apiserver {

// The bug report's line about the site's settings; null until installed.
// Set once at start, read atomically.
extern std::atomic<std::string (*)()> SettingsRevHook;

}  // namespace jux::apiserver
