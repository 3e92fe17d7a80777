// The records that the account fills for the local API or takes from it.
// Their JSON keys bind every client of the local API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"

namespace jux::apiserver {

// The HTTP status and machine reason with which the local API answers an
// error; found anywhere in a chain with ErrorOf. Code 0 lets the route
// choose its own status.
struct Error {
  int Code = 0;
  std::string Reason;
};

// err with the local API's status and reason attached. It reads as err and
// base::Is still finds whatever err wraps.
base::Error MakeError(int code, std::string reason, base::Error err);
inline base::Error MakeError(int code, base::Error err) {
  return MakeError(code, std::string(), std::move(err));
}
// The first Error along the chain, or nullptr.
inline const Error* ErrorOf(const base::Error& err) { return base::As<Error>(err); }

struct LanProxy {
  bool Enabled = false;
  int Port = 0;
  std::string User;
  std::string Pass;
  template <class F>
  void Fields(F& f) {
    f.Record("LanProxy")
        .Put("enabled", Enabled)
        .Put("port", Port)
        .Put("user", User)
        .Put("pass", Pass);
  }
  bool operator==(const LanProxy&) const = default;
};

struct Tunnel {
  std::string DNS;
  std::string DNSCustom;
  int DNSBlock = 0;
  int AWGPort = 0;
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
        .Put("dns", DNS)
        .Put("dnsCustom", DNSCustom)
        .Put("dnsBlock", DNSBlock)
        .Put("awgPort", AWGPort)
        .Put("method", Method)
        .Put("pq", PQ)
        .Put("multihop", Multihop)
        .Put("multihopEntry", MultihopEntry)
        .Put("ipMode", IPMode)
        .Put("mux", Mux)
        .Put("dpi", DPI)
        .Put("fragPackets", FragPackets)
        .Put("fragLength", FragLength)
        .Put("fragInterval", FragInterval)
        .Put("noise", Noise)
        .Put("gameMode", GameMode);
  }
  bool operator==(const Tunnel&) const = default;
};

// The reply of the settings route.
struct Settings {
  bool AutoConnect = false;
  bool KillSwitch = false;
  bool LanAllowed = false;
  apiserver::LanProxy LanProxy;
  bool HideNotification = false;
  apiserver::Tunnel Tunnel;
  template <class F>
  void Fields(F& f) {
    f.Record("Settings")
        .Put("autoConnect", AutoConnect)
        .Put("killSwitch", KillSwitch)
        .Put("lanAllowed", LanAllowed)
        .Put("lanProxy", LanProxy)
        .Put("hideNotification", HideNotification)
        .Put("tunnel", Tunnel);
  }
  bool operator==(const Settings&) const = default;
};

// A settings change: an absent (or null) key leaves the stored value; the
// two records, when present, replace every field of their kind.
struct SettingsUpdate {
  std::optional<bool> AutoConnect;
  std::optional<bool> KillSwitch;
  std::optional<bool> LanAllowed;
  std::optional<apiserver::LanProxy> LanProxy;
  std::optional<bool> HideNotification;
  std::optional<apiserver::Tunnel> Tunnel;
  template <class F>
  void Fields(F& f) {
    f.Record("SettingsUpdate")
        .Opt("autoConnect", AutoConnect)
        .Opt("killSwitch", KillSwitch)
        .Opt("lanAllowed", LanAllowed)
        .Opt("lanProxy", LanProxy)
        .Opt("hideNotification", HideNotification)
        .Opt("tunnel", Tunnel);
  }
};

// The body of the sign-in route; a non-empty Key wins over e-mail and
// password, Site names another site base address.
struct LoginRequest {
  std::string Email;
  std::string Password;
  std::string Key;
  std::string Site;
  template <class F>
  void Fields(F& f) {
    f.Record("LoginRequest")
        .Put("email", Email)
        .Put("password", Password)
        .Put("key", Key)
        .Put("site", Site);
  }
};

struct LoginResult {
  bool LoggedIn = false;
  std::string Device;
  std::string Warning;  // the device was not registered, the sign-in stands
  std::string Error;    // completing the sign-in here failed
  template <class F>
  void Fields(F& f) {
    f.Record("LoginResult")
        .Put("loggedIn", LoggedIn)
        .Put("device", Device)
        .Opt("warning", Warning)
        .Opt("error", Error);
  }
};

struct PolicyInfo {
  int64_t Version = 0;
  std::string Note;
  base::Time At;  // when the policy was last applied
  std::vector<std::string> Domains;
  std::vector<std::string> CIDRs;
  std::vector<std::string> Apps;
  std::vector<std::string> UserSet;
  template <class F>
  void Fields(F& f) {
    // The lists are written as [] when empty, never null.
    f.Record("PolicyInfo")
        .Put("version", Version)
        .Put("note", Note)
        .Put("at", At)
        .Put("domains", Domains)
        .Put("cidrs", CIDRs)
        .Put("apps", Apps)
        .Put("userSet", UserSet);
  }
};

// The subscription part of the status reply.
struct Subscription {
  std::string Title;
  std::string Announce;
  std::string Name;
  std::string ID;
  std::string Avatar;
  std::string AvatarEmoji;
  std::string Expire;  // RFC 3339 without a fraction
  int64_t Used = 0;
  int64_t Total = 0;
  std::string Updated;  // RFC 3339: when it was fetched
  template <class F>
  void Fields(F& f) {
    f.Record("Subscription")
        .Opt("title", Title)
        .Opt("announce", Announce)
        .Opt("name", Name)
        .Opt("id", ID)
        .Opt("avatar", Avatar)
        .Opt("avatarEmoji", AvatarEmoji)
        .Opt("expire", Expire)
        .Put("used", Used)
        .Put("total", Total)
        .Opt("updated", Updated);
  }
};

struct Notice {
  std::string ID;
  std::string At;
  std::string Title;
  std::string Text;
  std::string URL;
  std::string Level;
  bool Seen = false;
  bool Dismissed = false;
  template <class F>
  void Fields(F& f) {
    f.Record("Notice")
        .Put("id", ID)
        .Put("at", At)
        .Put("title", Title)
        .Put("text", Text)
        .Opt("url", URL)
        .Opt("level", Level)
        .Put("seen", Seen)
        .Opt("dismissed", Dismissed);
  }
};

// One pinned host name and its address texts.
struct Override {
  std::string Host;
  std::vector<std::string> IPs;
  template <class F>
  void Fields(F& f) {
    f.Record("Override").Put("host", Host).Put("ips", IPs);
  }
  bool operator==(const Override&) const = default;
};

// The update part of the status reply.
struct Update {
  std::string Platform;
  std::string Current;
  std::string Latest;
  std::string Min;
  std::string URL;
  std::string Note;
  bool Required = false;
  bool Available = false;
  bool InApp = false;
  base::Json Download;  // the download's progress record; null when none
  template <class F>
  void Fields(F& f) {
    f.Record("Update")
        .Put("platform", Platform)
        .Put("current", Current)
        .Opt("latest", Latest)
        .Opt("min", Min)
        .Opt("url", URL)
        .Opt("note", Note)
        .Put("required", Required)
        .Put("available", Available)
        .Opt("inApp", InApp)
        .Opt("download", Download);
  }
};

}  // namespace jux::apiserver
