// Measures in one short run how the current network interferes with private
// traffic: whether the provider's resolver lies about a blocked name, whether
// DNS over TLS and DNS over HTTPS to the public resolver get through, whether
// the national root authority is installed, and for which well-known sites
// the network presents that authority's certificate. Keeps the last report of
// each network in "netcheck.json", keyed by the network key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/resolve/resolve.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/netio/conn.h"
#include "lib/netio/tls.h"

namespace jux::netcheck {

inline constexpr const char* kStoreFile = "netcheck.json";

struct Report {
  base::Time At;        // when the run started
  std::string Network;  // filled by the caller
  int64_t ASN = 0;      // filled by the caller
  std::string Country;  // filled by the caller
  bool DNSSpoofed = false;
  std::string DNSDetail;  // the spoofing probe's verdict
  bool DoTOpen = false;
  bool DoHByName = false;
  bool StateCA = false;
  std::vector<std::string> MITM;  // in the order their probes finished
  std::string ClientVersion;      // filled by the caller
  std::string Platform;           // filled by the caller

  template <class F>
  void Fields(F& f) {
    f.Record("Report")
        .Put("at", At, base::kTimeLocal)
        .Opt("network", Network)
        .Opt("asn", ASN)
        .Opt("country", Country)
        .Put("dnsSpoofed", DNSSpoofed)
        .Opt("dnsDetail", DNSDetail)
        .Put("dotOpen", DoTOpen)
        .Put("dohByName", DoHByName)
        .Put("stateCA", StateCA)
        .Opt("mitm", MITM)
        .Opt("clientVersion", ClientVersion)
        .Opt("platform", Platform);
  }
};

// The probes of a run. Each must give up when its context ends.
struct Probes {
  std::function<resolve::Spoof(const base::Context&)> Spoof;
  std::function<bool(const base::Context&)> DoT;
  std::function<bool(const base::Context&)> DoH;
  std::function<bool()> StateCA;
  // Whether the chain the network presents for host holds a certificate of
  // the national authority.
  std::function<bool(const base::Context&, const std::string& host)> MITM;
  std::vector<std::string> Hosts;
  // Called after each probe's result is in the report ("spoof", "dot",
  // "doh", "stateCA" or the host); for tests.
  std::function<void(const std::string& probe)> AfterResult;
};

// The system's probes: the resolver's CheckSpoof; DoTProbe and DoHProbe to
// the public resolver at 1.1.1.1 by its configured names; the trust checks'
// SystemStateCA and Observe over a copy of its site-certificate hosts.
Probes DefaultProbes();

// A TLS handshake to address through dial with serverName and ordinary
// verification against roots (null: the system's); true when it completes.
std::function<bool(const base::Context&)> DoTProbe(std::string address, std::string serverName,
                                                   netio::Dialer dial,
                                                   std::shared_ptr<const netio::CertPool> roots);
// A GET of https://<host>/dns-query?name=example.com&type=A asking for
// "application/dns-json", through dial (no proxy) with the trust checks'
// TLS configuration over roots (null: the system's), within 6 s; true on 200.
std::function<bool(const base::Context&)> DoHProbe(std::string host, netio::Dialer dial,
                                                   std::shared_ptr<const netio::CertPool> roots);

// Runs every probe at once under a limit of 15 s and waits for all of them.
// No failure of a probe fails the run: it leaves its flag false.
Report Run(const base::Context& ctx);
Report Run(const base::Context& ctx, const Probes& probes);

// The stored reports by network key; a missing, unreadable or damaged store
// reads as empty, and an empty path gives an empty map.
std::map<std::string, Report> LoadAll(const std::string& path);
std::map<std::string, Report> loadAll(const std::string& path);  // without the lock
// Stores report under key, keeping the other networks' reports: the whole
// store is written anew through a temporary file (mode 0600). An empty path
// does nothing.
base::Status Save(const std::string& path, const std::string& key, const Report& report);

}  // namespace jux::netcheck
