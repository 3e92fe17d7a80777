// The state directory and "state.json": the account, the device's identity,
// the user's choices and the last applied site policy, read and written by
// both programs. Every change is load, change, save of the whole record; the
// package keeps nothing in memory and takes no lock (the later save wins).
//
// The two secrets (app_token and the LAN proxy's pass) are plain in memory
// and stored protected by the machine's data protection, as "dpapi:" and
// base64 of the protected blob. A value without the marker (an older file)
// loads as plain text and is protected at the next save; a marked value that
// does not unprotect (a file from another machine) loads as empty.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/base/timefmt.h"
#include "lib/win/dpapi.h"

namespace jux::state {

// The settings of the proxy offered to the local network. Port 0 means 10809.
struct LanProxy {
  bool Enabled = false;
  int Port = 0;
  std::string User;
  std::string Pass;  // plain in memory, protected in the file

  template <class F>
  void Fields(F& f) {
    f.Record("LanProxy")
        .Opt("enabled", Enabled)
        .Opt("port", Port)
        .Opt("user", User)
        .Opt("pass", Pass);
  }
  bool operator==(const LanProxy&) const = default;
};

// The tunnel settings; an empty text means the reader's default ("cloudflare"
// DNS, "auto" IP mode, "off" masking, "tlshello", "100-200", "10-20", no
// multihop).
struct Tunnel {
  std::string DNS;
  std::string DNSCustom;
  int DNSBlock = 0;  // one bit per blocking category, 0 to 63
  int AWGPort = 0;   // 0: automatic
  std::string Method;
  bool PQ = false;
  std::string Multihop;
  std::string MultihopEntry;
  std::string IPMode;
  bool Mux = false;
  std::string DPI;
  std::string FragPackets;
  std::string FragLength;
  std::string FragInterval;
  bool Noise = false;
  bool GameMode = false;

  template <class F>
  void Fields(F& f) {
    f.Record("Tunnel")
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
        .Opt("game_mode", GameMode);
  }
  bool operator==(const Tunnel&) const = default;
};

// Carried through load and save unchanged.
struct Games {
  std::vector<std::string> Selected;
  bool AutoOff = false;

  template <class F>
  void Fields(F& f) {
    f.Record("Games").Opt("selected", Selected).Opt("auto_off", AutoOff);
  }
  bool operator==(const Games&) const = default;
};

// A DNS-over-HTTPS address and the IP its connections go to.
struct DoHPoint {
  std::string URL;
  std::string IP;

  template <class F>
  void Fields(F& f) {
    f.Record("DoHPoint").Put("url", URL).Put("ip", IP);
  }
  bool operator==(const DoHPoint&) const = default;
};

// A build the policy announces for one platform.
struct VersionInfo {
  std::string Min;
  std::string Latest;
  std::string URL;
  std::string Note;
  std::string File;
  std::string SHA256;
  std::string Sig;
  int Rollout = 0;

  template <class F>
  void Fields(F& f) {
    f.Record("VersionInfo")
        .Opt("min", Min)
        .Opt("latest", Latest)
        .Opt("url", URL)
        .Opt("note", Note)
        .Opt("file", File)
        .Opt("sha256", SHA256)
        .Opt("sig", Sig)
        .Opt("rollout", Rollout);
  }
  bool operator==(const VersionInfo&) const = default;
};

// The site policy last applied, replaced as a whole on each application
// (SignedRev is carried across by the caller).
struct PolicyState {
  int64_t Version = 0;
  std::string Note;
  base::ZonedTime At;  // always written; Time{} is the zero time
  base::RawJSON Raw;   // the policy document as received
  std::vector<std::string> Domains;
  std::vector<std::string> CIDRs;
  std::vector<std::string> Apps;
  std::vector<DoHPoint> DoH;
  std::map<std::string, VersionInfo> Versions;
  std::map<std::string, bool> PayLinks;
  int64_t SignedRev = 0;

  template <class F>
  void Fields(F& f) {
    f.Record("PolicyState")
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
        .Opt("signed_rev", SignedRev);
  }
  bool operator==(const PolicyState&) const = default;
};

// The record of "state.json".
struct State {
  std::string AppToken;  // plain in memory, protected in the file
  std::string Email;
  bool AccountFetched = false;
  std::vector<base::ZonedTime> Unreachable;
  std::string UpdateNotified;
  std::string Hwid;
  std::string DeviceName;
  std::string DeviceType;
  std::string LastProfile;
  bool LastManual = false;
  std::string BaseURL;
  bool AutoConnect = false;
  bool KillSwitchOff = false;
  bool LanAllowed = false;
  state::LanProxy LanProxy;
  state::Tunnel Tunnel;
  bool HideNotification = false;
  bool TelemetryOn = false;
  bool TelemetryOff = false;
  state::Games Games;
  bool Wanted = false;
  PolicyState Policy;
  std::map<std::string, std::vector<std::string>> IPOverrides;
  std::vector<std::string> UserSet;

  // Creates the folder (0700) and writes the record with WriteAtomic.
  base::Status Save() const;
  // The same to a given path, protecting the secrets with dp.
  base::Status SaveTo(const std::string& path, win::DataProtection& dp) const;

  // Hwid, made from 16 random bytes (32 lower-case hex characters) when
  // empty. Does not save.
  base::Result<std::string> EnsureHwid();
  // A new Hwid.
  base::Result<std::string> RotateHwid();
  // On unless turned off; telemetry_on wins over telemetry_off.
  bool TelemetryEnabled() const;
  // Whether the user set this setting himself (exact comparison).
  bool UserSetHas(std::string_view name) const;
  // Appends each name not yet marked, in the order of first marking.
  void MarkUserSet(std::initializer_list<std::string_view> names);
  template <typename... Names>
  void MarkUserSet(const Names&... names) {
    MarkUserSet({std::string_view(names)...});
  }

  // The keys of the file; the secrets as they are in memory (Save and Load
  // protect and unprotect them around the list).
  template <class F>
  void Fields(F& f) {
    f.Record("State")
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
        .Opt("user_set", UserSet);
  }
  bool operator==(const State&) const = default;
};

// The state file's path: "state.json" in JUX_STATE_DIR when set and not
// empty, else in "JUX" under ProgramData (see platformDir in state.cpp).
base::Result<std::string> Path();
// The folder of Path(), where every other file of the state directory goes.
base::Result<std::string> Dir();

// Reads the state file: no file gives an empty State; other read failures
// come back unchanged; content that does not decode gives
// "state: файл <path> повреждён: <decoder's error>".
base::Result<State> Load();
base::Result<State> LoadFrom(const std::string& path, win::DataProtection& dp);

// Load, change, save under one lock of the process, so that two writers in
// this process cannot undo each other's change (another process still can:
// its later save wins). A load failure, a failed change or a failed save
// leaves the file as it was. The lock is never held across a call to the
// site: an operation that asks the site between its load and its save
// applies its change to a fresh load here.
base::Result<State> Update(const std::function<base::Status(State&)>& change);

// Writes data to path through an exclusive temporary file in the same folder
// ("<base>.<random>.tmp", mode 0600), moved over path. On any failure the
// temporary file is removed and path is untouched. The folder must exist.
base::Status WriteAtomic(const std::string& path, std::string_view data);

// Writes data to "<path>.tmp" (created or emptied, with mode), syncs it and
// renames it over path. The first failure is returned; a failed rename leaves
// the ".tmp" file behind, which the next write overwrites. The folder must exist.
base::Status WriteThroughTmp(const std::string& path, std::string_view data, mode_t mode = 0600);

// The marker in front of a protected secret in the file.
inline constexpr std::string_view kProtectedMarker = "dpapi:";

}  // namespace jux::state
