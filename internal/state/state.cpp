#include "internal/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <openssl/rand.h>

#include "lib/base/base64.h"
#include "lib/win/host.h"

namespace jux::state {

using base::JSONReader;
using base::JSONWriter;

// ---- records ----

base::Json LanProxy::ToJSON() const {
  return *JSONWriter()
              .Opt("enabled", Enabled)
              .Opt("port", Port)
              .Opt("user", User)
              .Opt("pass", Pass)
              .Done();
}

base::Status LanProxy::FromJSON(const base::Json& j) {
  JSONReader r(j, "LanProxy");
  r.Get("enabled", Enabled).Get("port", Port).Get("user", User).Get("pass", Pass);
  return r.Done();
}

base::Json Tunnel::ToJSON() const {
  return *JSONWriter()
              .Opt("dns", DNS)
              .Opt("dns_custom", DNSCustom)
              .Opt("dns_block", DNSBlock)
              .Opt("awg_port", AWGPort)
              .Opt("method", Method)
              .Opt("pq", PQ)
              .Opt("multihop", Multihop)
              .Opt("multihop_entry", MultihopEntry)
              .Opt("ip_mode", IPMode)
              .Opt("mux", Mux)
              .Opt("dpi", DPI)
              .Opt("frag_packets", FragPackets)
              .Opt("frag_length", FragLength)
              .Opt("frag_interval", FragInterval)
              .Opt("noise", Noise)
              .Opt("game_mode", GameMode)
              .Done();
}

base::Status Tunnel::FromJSON(const base::Json& j) {
  JSONReader r(j, "Tunnel");
  r.Get("dns", DNS)
      .Get("dns_custom", DNSCustom)
      .Get("dns_block", DNSBlock)
      .Get("awg_port", AWGPort)
      .Get("method", Method)
      .Get("pq", PQ)
      .Get("multihop", Multihop)
      .Get("multihop_entry", MultihopEntry)
      .Get("ip_mode", IPMode)
      .Get("mux", Mux)
      .Get("dpi", DPI)
      .Get("frag_packets", FragPackets)
      .Get("frag_length", FragLength)
      .Get("frag_interval", FragInterval)
      .Get("noise", Noise)
      .Get("game_mode", GameMode);
  return r.Done();
}

base::Json Games::ToJSON() const {
  return *JSONWriter().Opt("selected", Selected).Opt("auto_off", AutoOff).Done();
}

base::Status Games::FromJSON(const base::Json& j) {
  JSONReader r(j, "Games");
  r.Get("selected", Selected).Get("auto_off", AutoOff);
  return r.Done();
}

base::Json DoHPoint::ToJSON() const { return *JSONWriter().Put("url", URL).Put("ip", IP).Done(); }

base::Status DoHPoint::FromJSON(const base::Json& j) {
  JSONReader r(j, "DoHPoint");
  r.Get("url", URL).Get("ip", IP);
  return r.Done();
}

base::Json VersionInfo::ToJSON() const {
  return *JSONWriter()
              .Opt("min", Min)
              .Opt("latest", Latest)
              .Opt("url", URL)
              .Opt("note", Note)
              .Opt("file", File)
              .Opt("sha256", SHA256)
              .Opt("sig", Sig)
              .Opt("rollout", Rollout)
              .Done();
}

base::Status VersionInfo::FromJSON(const base::Json& j) {
  JSONReader r(j, "VersionInfo");
  r.Get("min", Min)
      .Get("latest", Latest)
      .Get("url", URL)
      .Get("note", Note)
      .Get("file", File)
      .Get("sha256", SHA256)
      .Get("sig", Sig)
      .Get("rollout", Rollout);
  return r.Done();
}

base::Result<base::Json> PolicyState::ToJSON() const {
  return JSONWriter()
      .Opt("version", Version)
      .Opt("note", Note)
      .Put("at", At)
      .Opt("raw", Raw)
      .Opt("domains", Domains)
      .Opt("cidrs", CIDRs)
      .Opt("apps", Apps)
      .Opt("doh", DoH)
      .Opt("versions", Versions)
      .Opt("pay_links", PayLinks)
      .Opt("signed_rev", SignedRev)
      .Done();
}

base::Status PolicyState::FromJSON(const base::Json& j) {
  JSONReader r(j, "PolicyState");
  r.Get("version", Version)
      .Get("note", Note)
      .Get("at", At)
      .Get("raw", Raw)
      .Get("domains", Domains)
      .Get("cidrs", CIDRs)
      .Get("apps", Apps)
      .Get("doh", DoH)
      .Get("versions", Versions)
      .Get("pay_links", PayLinks)
      .Get("signed_rev", SignedRev);
  return r.Done();
}

base::Result<base::Json> State::ToJSON() const {
  return JSONWriter()
      .Opt("app_token", AppToken)
      .Opt("email", Email)
      .Opt("account_fetched", AccountFetched)
      .Opt("unreachable", Unreachable)
      .Opt("update_notified", UpdateNotified)
      .Opt("hwid", Hwid)
      .Opt("device_name", DeviceName)
      .Opt("device_type", DeviceType)
      .Opt("last_profile", LastProfile)
      .Opt("last_manual", LastManual)
      .Opt("base_url", BaseURL)
      .Opt("auto_connect", AutoConnect)
      .Opt("kill_switch_off", KillSwitchOff)
      .Opt("lan_allowed", LanAllowed)
      .Put("lan_proxy", LanProxy)
      .Put("tunnel", Tunnel)
      .Opt("hide_notification", HideNotification)
      .Opt("telemetry_on", TelemetryOn)
      .Opt("telemetry_off", TelemetryOff)
      .Put("games", Games)
      .Opt("wanted", Wanted)
      .Put("policy", Policy)
      .Opt("ip_overrides", IPOverrides)
      .Opt("user_set", UserSet)
      .Done();
}

base::Status State::FromJSON(const base::Json& j) {
  JSONReader r(j, "State");
  r.Get("app_token", AppToken)
      .Get("email", Email)
      .Get("account_fetched", AccountFetched)
      .Get("unreachable", Unreachable)
      .Get("update_notified", UpdateNotified)
      .Get("hwid", Hwid)
      .Get("device_name", DeviceName)
      .Get("device_type", DeviceType)
      .Get("last_profile", LastProfile)
      .Get("last_manual", LastManual)
      .Get("base_url", BaseURL)
      .Get("auto_connect", AutoConnect)
      .Get("kill_switch_off", KillSwitchOff)
      .Get("lan_allowed", LanAllowed)
      .Get("lan_proxy", LanProxy)
      .Get("tunnel", Tunnel)
      .Get("hide_notification", HideNotification)
      .Get("telemetry_on", TelemetryOn)
      .Get("telemetry_off", TelemetryOff)
      .Get("games", Games)
      .Get("wanted", Wanted)
      .Get("policy", Policy)
      .Get("ip_overrides", IPOverrides)
      .Get("user_set", UserSet);
  return r.Done();
}

// ---- the state directory ----

namespace {

// The machine's ProgramData folder. Outside Windows, "C:\ProgramData" is that
// folder on the emulated host's drive C.
std::string platformDir() {
  const char* env = std::getenv("ProgramData");
  if (env && *env) return env;
  return win::HostDir() + "/drives/C/ProgramData";
}

// The stored form of a secret: the marker and base64 of the protected blob.
base::Result<std::string> protect(const std::string& plain, win::DataProtection& dp) {
  if (plain.empty()) return std::string();
  ASSIGN_OR_RETURN(win::Bytes blob, dp.Protect(plain));
  return std::string(kProtectedMarker) +
         base::Base64Encode(
             std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

// The plain secret: marked values are unprotected, and one that does not
// unprotect is dropped; unmarked values are an older build's plain text.
std::string unprotect(const std::string& stored, win::DataProtection& dp) {
  if (!stored.starts_with(kProtectedMarker)) return stored;
  auto blob = base::Base64Decode(std::string_view(stored).substr(kProtectedMarker.size()));
  if (!blob) return "";
  auto plain = dp.Unprotect(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(blob->data()), blob->size()));
  if (!plain) return "";
  return std::string(plain->begin(), plain->end());
}

base::Status mkdirAll(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail(base::FromErrno(errno, "mkdir " + partial.string()));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return base::Fail(base::FromErrno(errno, "stat " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::FromErrno(ENOTDIR, "mkdir " + dir.string()));
  return base::Ok();
}

}  // namespace

base::Result<std::string> Path() {
  const char* env = std::getenv("JUX_STATE_DIR");
  std::filesystem::path dir =
      env && *env ? std::filesystem::path(env) : std::filesystem::path(platformDir()) / "JUX";
  return (dir / "state.json").string();
}

base::Result<std::string> Dir() {
  ASSIGN_OR_RETURN(std::string path, Path());
  return std::filesystem::path(path).parent_path().string();
}

// ---- load and save ----

base::Result<State> Load() {
  ASSIGN_OR_RETURN(std::string path, Path());
  return LoadFrom(path, win::DefaultHost().MachineDataProtection());
}

base::Result<State> LoadFrom(const std::string& path, win::DataProtection& dp) {
  bool missing = false;
  auto readFile = [&missing](const std::string& p) -> base::Result<std::string> {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) {
        missing = true;
        return std::string();
      }
      return base::Fail(base::FromErrno(errno, "open " + p));
    }
    std::string out;
    char chunk[16384];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return base::Fail(base::FromErrno(e, "read " + p));
      }
      if (n == 0) break;
      out.append(chunk, size_t(n));
    }
    ::close(fd);
    return out;
  };
  ASSIGN_OR_RETURN(std::string text, readFile(path));
  if (text.empty() && missing) return State{};
  State s;
  auto decoded = base::ParseJSON(text);
  base::Status st = decoded ? s.FromJSON(*decoded) : base::Fail(decoded.error());
  if (!st) return base::Fail(base::Errorf("state: файл {} повреждён", path).Wrap(st.error()));
  s.AppToken = unprotect(s.AppToken, dp);
  s.LanProxy.Pass = unprotect(s.LanProxy.Pass, dp);
  return s;
}

base::Status State::Save() const {
  ASSIGN_OR_RETURN(std::string path, Path());
  return SaveTo(path, win::DefaultHost().MachineDataProtection());
}

base::Status State::SaveTo(const std::string& path, win::DataProtection& dp) const {
  RETURN_IF_ERROR(mkdirAll(std::filesystem::path(path).parent_path()));
  State stored = *this;
  ASSIGN_OR_RETURN(stored.AppToken, protect(AppToken, dp));
  ASSIGN_OR_RETURN(stored.LanProxy.Pass, protect(LanProxy.Pass, dp));
  ASSIGN_OR_RETURN(base::Json j, stored.ToJSON());
  return WriteAtomic(path, base::EncodeJSON(j, {.indent = 2}));
}

// ---- identity, telemetry, user-set marks ----

base::Result<std::string> State::EnsureHwid() {
  if (!Hwid.empty()) return Hwid;
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1)
    return base::Fail(base::Errorf("state: нет случайных данных для hwid"));
  Hwid = base::HexEncode(std::span<const uint8_t>(raw, sizeof raw));
  return Hwid;
}

base::Result<std::string> State::RotateHwid() {
  Hwid.clear();
  return EnsureHwid();
}

bool State::TelemetryEnabled() const { return TelemetryOn || !TelemetryOff; }

bool State::UserSetHas(std::string_view name) const {
  return std::find(UserSet.begin(), UserSet.end(), name) != UserSet.end();
}

void State::MarkUserSet(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (!UserSetHas(n)) UserSet.emplace_back(n);
  }
}

}  // namespace jux::state
