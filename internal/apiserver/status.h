// The records the core routes of the local API exchange with their clients:
// the status reply, the profile list, the connect request, the live flows,
// the visit history and the user's own servers. Their JSON keys and key
// order bind every client (the desktop program, juxctl, the web page).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/apiserver/records.h"
#include "internal/apiserver/timing.h"
#include "internal/core/profile.h"
#include "internal/tun/visits.h"
#include "lib/base/clock.h"
#include "lib/base/json.h"

namespace jux::apiserver {

// The free plan's traffic quota.
struct SpecialQuota {
  int64_t UsedBytes = 0;
  int64_t LimitBytes = 0;
  std::string ResetsAt;
  bool Exhausted = false;
  template <class F>
  void Fields(F& f) {
    f.Record("SpecialQuota")
        .Put("usedBytes", UsedBytes)
        .Put("limitBytes", LimitBytes)
        .Opt("resetsAt", ResetsAt)
        .Opt("exhausted", Exhausted);
  }
};

// Game mode as the status shows it; every key left out when empty.
struct GameStatus {
  std::vector<std::string> Running;
  int64_t RttMs = 0;
  int64_t JitterMs = 0;
  int Lost = 0;
  int Samples = 0;
  bool Local = false;
  bool Heavy = false;
  template <class F>
  void Fields(F& f) {
    f.Record("GameStatus")
        .Opt("running", Running)
        .Opt("rttMs", RttMs)
        .Opt("jitterMs", JitterMs)
        .Opt("lost", Lost)
        .Opt("samples", Samples)
        .Opt("local", Local)
        .Opt("heavy", Heavy);
  }
};

// The reply of "/api/status". Seven keys are always written (connected,
// killSwitch, killSwitchWanted, loggedIn, version, telemetry, state); the
// others only when set.
struct Status {
  bool Connected = false;
  std::optional<ConnMetrics> Metrics;
  bool Whitelist = false;
  std::string FirewallAsk;
  bool WhitelistMode = false;
  std::optional<SpecialQuota> Special;
  std::string Profile;
  std::string Protocol;
  std::string Transport;
  std::string Since;
  bool KillSwitch = false;
  bool KillSwitchWanted = false;
  bool Lockdown = false;
  bool PostQuantum = false;
  bool PQMode = false;
  int PQFails = 0;
  int PQTries = 0;
  bool LoggedIn = false;
  std::string Device;
  std::string Email;
  bool EmailKnown = false;
  std::string Error;
  std::string Version;
  bool Telemetry = false;
  std::string Network;
  std::string Conflict;
  std::string State;
  std::string Reason;
  std::string Detail;
  bool Resuming = false;
  std::optional<apiserver::Subscription> Subscription;
  std::optional<apiserver::Update> Update;
  int64_t PingMs = 0;
  std::string AIExit;
  std::string AutoFrom;
  std::string Pick;
  std::map<std::string, bool> PayLinks;
  std::optional<GameStatus> Game;
  std::vector<std::string> StateCA;
  std::string Hwid;
  bool Crashed = false;
  uint64_t Up = 0;
  uint64_t Down = 0;
  std::string LanAddr;
  template <class F>
  void Fields(F& f) {
    f.Record("Status")
        .Put("connected", Connected)
        .Opt("metrics", Metrics)
        .Opt("whitelist", Whitelist)
        .Opt("firewallAsk", FirewallAsk)
        .Opt("whitelistMode", WhitelistMode)
        .Opt("special", Special)
        .Opt("profile", Profile)
        .Opt("protocol", Protocol)
        .Opt("transport", Transport)
        .Opt("since", Since)
        .Put("killSwitch", KillSwitch)
        .Put("killSwitchWanted", KillSwitchWanted)
        .Opt("lockdown", Lockdown)
        .Opt("postQuantum", PostQuantum)
        .Opt("pqMode", PQMode)
        .Opt("pqFails", PQFails)
        .Opt("pqTries", PQTries)
        .Put("loggedIn", LoggedIn)
        .Opt("device", Device)
        .Opt("email", Email)
        .Opt("emailKnown", EmailKnown)
        .Opt("error", Error)
        .Put("version", Version)
        .Put("telemetry", Telemetry)
        .Opt("network", Network)
        .Opt("conflict", Conflict)
        .Put("state", State)
        .Opt("reason", Reason)
        .Opt("detail", Detail)
        .Opt("resuming", Resuming)
        .Opt("subscription", Subscription)
        .Opt("update", Update)
        .Opt("pingMs", PingMs)
        .Opt("aiExit", AIExit)
        .Opt("autoFrom", AutoFrom)
        .Opt("pick", Pick)
        .Opt("payLinks", PayLinks)
        .Opt("game", Game)
        .Opt("stateCa", StateCA)
        .Opt("hwid", Hwid)
        .Opt("crashed", Crashed)
        .Opt("up", Up)
        .Opt("down", Down)
        .Opt("lanAddr", LanAddr);
  }
};

// One entry of the profile list.
struct Profile {
  std::string Name;
  std::string Protocol;
  std::string Transport;
  std::string Address;
  int64_t Port = 0;
  bool Masked = false;
  bool Own = false;
  bool Private = false;
  template <class F>
  void Fields(F& f) {
    f.Record("Profile")
        .Put("name", Name)
        .Put("protocol", Protocol)
        .Put("transport", Transport)
        .Put("address", Address)
        .Put("port", Port)
        .Put("masked", Masked)
        .Opt("own", Own)
        .Opt("private", Private);
  }
  bool operator==(const Profile&) const = default;
};

Profile ProfileOf(const core::Profile& p);

// The body of "/api/connect". An absent "killSwitch" is no wish at all,
// which the backend must tell from false.
struct ConnectRequest {
  std::string Name;
  bool Auto = false;
  std::optional<bool> KillSwitch;
  template <class F>
  void Fields(F& f) {
    f.Record("ConnectRequest").Put("name", Name).Put("auto", Auto).Opt("killSwitch", KillSwitch);
  }
  bool operator==(const ConnectRequest&) const = default;
};

// One live flow of the tunnel.
struct Conn {
  std::string Network;
  std::string Host;
  std::string Addr;
  uint16_t Port = 0;
  std::string Route;
  base::Time Since{};
  uint64_t Up = 0;
  uint64_t Down = 0;
  template <class F>
  void Fields(F& f) {
    f.Record("Conn")
        .Put("network", Network)
        .Opt("host", Host)
        .Put("addr", Addr)
        .Put("port", Port)
        .Put("route", Route)
        .Put("since", Since, base::kTimeLocal)
        .Put("up", Up)
        .Put("down", Down);
  }
};

// One entry of the visit history.
struct Visit {
  std::string Host;
  std::string Addr;
  uint16_t Port = 0;
  std::string Network;
  std::string Route;
  base::Time First{};
  base::Time Last{};
  int Count = 0;
  uint64_t Up = 0;
  uint64_t Down = 0;
  template <class F>
  void Fields(F& f) {
    f.Record("Visit")
        .Opt("host", Host)
        .Put("addr", Addr)
        .Put("port", Port)
        .Put("network", Network)
        .Put("route", Route)
        .Put("first", First, base::kTimeLocal)
        .Put("last", Last, base::kTimeLocal)
        .Put("count", Count)
        .Put("up", Up)
        .Put("down", Down);
  }
};

Conn ConnOf(const tun::Conn& c);
Visit VisitOf(const tun::Visit& v);

// The SOCKS5 login of one of the user's own servers. The reply carries the
// password on purpose: the user interface shows it to its user.
struct OwnSocks5 {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
  template <class F>
  void Fields(F& f) {
    f.Record("OwnSocks5")
        .Put("host", Host)
        .Put("port", Port)
        .Opt("user", User)
        .Opt("password", Password);
  }
};

// One of the user's own servers.
struct OwnServer {
  int64_t NodeID = 0;
  std::string Name;
  std::string Country;
  std::string Host;
  std::vector<std::string> Protocols;
  std::string State;
  bool Pinned = false;
  std::optional<OwnSocks5> Socks;
  template <class F>
  void Fields(F& f) {
    f.Record("OwnServer")
        .Put("nodeId", NodeID)
        .Put("name", Name)
        .Opt("country", Country)
        .Opt("host", Host)
        .Opt("protocols", Protocols)
        .Put("state", State)
        .Opt("pinned", Pinned)
        .Opt("socks", Socks);
  }
};

}  // namespace jux::apiserver
