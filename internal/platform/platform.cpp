/*
 * Builds the texts that describe this Windows machine in the user agent. The version text combines
 * the registry's product name with the build number from RtlGetVersion, and the model comes from
 * the BIOS values in the registry. A failed read turns into an empty string, for which the callers
 * choose a default, and clean reduces the registry texts to short printable ASCII. Info runs these
 * steps once and keeps the result, which UserAgent joins with the program version.
 */
#include "internal/platform/platform.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::platform {

namespace {

constexpr std::string_view kOS = "windows";
constexpr std::string_view kCurrentVersionKey = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";
constexpr std::string_view kBIOSKey = R"(HARDWARE\DESCRIPTION\System\BIOS)";
constexpr size_t kMaxFact = 100;
// Windows 10 and 11 both report major version 10, so the build number has to tell them apart.
constexpr uint32_t kFirstWindows11Build = 22000;

// Values that firmware vendors leave in place of a real maker or product.
constexpr std::array<std::string_view, 12> kPlaceholders = {
    "to be filled by o.e.m.",
    "default string",
    "system product name",
    "system manufacturer",
    "not applicable",
    "not specified",
    "none",
    "o.e.m.",
    "oem",
    "0123456789",
    "unknown",
    "type1productconfigid",
};

// A string value, or "" when the key or value cannot be read.
std::string readString(win::Registry& reg, std::string_view path, std::string_view name,
                       uint32_t access) {
  // The scoped key closes itself on return, also when reading the value fails.
  auto key = win::OpenScopedKey(reg, win::Hive::kLocalMachine, std::string(path), access);
  if (!key) return "";
  auto v = win::StringValue(reg, (*key)->get(), std::string(name));
  return v ? *v : "";
}

}  // namespace

std::string clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    // One code point gives one output byte, however many bytes it had: é takes two and becomes a
    // single space.
    out.push_back(r.rune >= 32 && r.rune <= 126 ? char(r.rune) : ' ');
    s.remove_prefix(r.size);
  }
  // Splitting and joining again removes outer and repeated spaces, including those put in above.
  out = base::Join(base::Fields(out), " ");
  if (out.size() > kMaxFact) {
    // All characters are single bytes by now, so the cut cannot split one. It can end on a space:
    // 99 letters, a space and more text is cut to 100 bytes and then trimmed to 99.
    out.resize(kMaxFact);
    out = std::string(base::TrimSpace(out));
  }
  return out;
}

bool isPlaceholder(std::string_view s) {
  // The list is in lower case, so the input is lowered too. The whole text has to match; a name
  // that merely contains "unknown" is kept.
  std::string t = base::ToLower(base::TrimSpace(s));
  if (t.empty()) return true;
  for (std::string_view p : kPlaceholders) {
    if (t == p) return true;
  }
  return false;
}

std::string windowsVersion(win::OsInfo& os, win::Registry& reg) {
  win::OsVersionInfo info;
  // RtlGetVersion expects the size to be filled in before the call.
  info.osVersionInfoSize = win::kOsVersionInfoSize;
  uint32_t build = 0;
  // After a failure build stays 0, so the name is left as it is and the text ends in "(0)".
  if (os.RtlGetVersion(&info) == win::kStatusSuccess) build = info.buildNumber;

  // The 64-bit view makes a 32-bit process read the same key as a 64-bit one.
  uint32_t access = win::kKeyQueryValue | win::kKeyWow64_64Key;
  std::string name = readString(reg, kCurrentVersionKey, "ProductName", access);
  if (name.empty()) name = "Windows";
  // Windows 11 still calls itself Windows 10 in ProductName.
  if (build >= kFirstWindows11Build) {
    if (size_t at = name.find("Windows 10"); at != std::string::npos) {
      name.replace(at, std::string_view("Windows 10").size(), "Windows 11");
    }
  }
  std::string display = readString(reg, kCurrentVersionKey, "DisplayVersion", access);
  if (!display.empty()) name += " " + display;
  return clean(fmt::format("{} ({})", name, build));
}

std::string deviceModel(win::Registry& reg) {
  std::string maker = clean(readString(reg, kBIOSKey, "SystemManufacturer", win::kKeyQueryValue));
  std::string product = clean(readString(reg, kBIOSKey, "SystemProductName", win::kKeyQueryValue));
  std::string model;
  if (isPlaceholder(product)) {
    // A maker without a usable product is dropped too, and the default text is used.
    model = "";
  } else if (isPlaceholder(maker)) {
    model = product;
  } else if (base::ToLower(product).starts_with(base::ToLower(maker))) {
    // The product already begins with the maker's name, which would otherwise appear twice.
    model = product;
  } else {
    model = maker + " " + product;
  }
  return model.empty() ? "Windows PC" : model;
}

std::string userAgentFor(std::string_view version, std::string_view versionText) {
  if (versionText.empty()) return fmt::format("JuxClient/{} ({})", version, kOS);
  return fmt::format("JuxClient/{} ({}; {})", version, kOS, versionText);
}

const Facts& Info() {
  static std::once_flag once;
  static Facts* facts = nullptr;
  std::call_once(once, [] {
    // Never deleted, so the reference that Info returns stays valid until the process ends.
    facts = new Facts{std::string(kOS), windowsVersion(win::SystemOsInfo(), win::SystemRegistry()),
                      deviceModel(win::SystemRegistry())};
  });
  return *facts;
}

std::string UserAgent(std::string_view version) { return userAgentFor(version, Info().version); }

}  // namespace jux::platform
