/*
 * Runs network probes in parallel, gathers their answers into one report, and keeps reports in a
 * JSON file by key. DefaultProbes binds the probes to the real resolver, dialers and trust checks,
 * while Run accepts other Probes in their place. The probes block outside the lock and take the
 * run's mutex only to write their part of the shared report. The store is separate: Run does not
 * touch it, and Save rereads the file, changes one entry and writes everything back under a
 * process-wide mutex.
 */
#include "internal/netcheck/netcheck.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/netx/netx.h"
#include "internal/state/state.h"
#include "internal/trust/trust.h"
#include "lib/netio/http_client.h"

namespace jux::netcheck {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kRunLimit = 15s;
constexpr base::Duration kDoTDial = 5s;
constexpr base::Duration kDoHLimit = 6s;
constexpr const char* kResolverAddress = "1.1.1.1:853";
// A name reserved for examples: the answer does not matter, only the 200.
constexpr const char* kExampleName = "example.com";

std::mutex storeMu;  // serialises LoadAll and Save within the process

}  // namespace

std::function<bool(const base::Context&)> DoTProbe(std::string address, std::string serverName,
                                                   netio::Dialer dial,
                                                   std::shared_ptr<const netio::CertPool> roots) {
  return [address, serverName, dial, roots](const base::Context& ctx) {
    auto conn = dial(ctx, "tcp", address);
    if (!conn) return false;
    netio::TLSConfig cfg;
    cfg.server_name = serverName;
    cfg.roots = roots;
    // The connection is moved into the TLS client, so conn must not be used afterwards and only
    // the TLS session is left to close.
    auto tls = netio::TLSClient(ctx, std::move(*conn), cfg);
    if (!tls) return false;
    (*tls)->Close();
    return true;
  };
}

std::function<bool(const base::Context&)> DoHProbe(std::string host, netio::Dialer dial,
                                                   std::shared_ptr<const netio::CertPool> roots) {
  netio::TransportOptions topts;
  topts.dial = std::move(dial);
  netio::TLSConfig base;
  base.roots = std::move(roots);
  // Unlike DoTProbe, which sets only the roots, this goes through trust::Config, so a chain that
  // ends in the given roots can still be refused.
  topts.tls = trust::Config(base);
  netio::ClientOptions copts;
  copts.transport = std::make_shared<netio::Transport>(std::move(topts));
  copts.timeout = kDoHLimit;
  // Held by a shared pointer so that copies of the returned function use one client and one
  // transport.
  auto client = std::make_shared<netio::Client>(std::move(copts));
  std::string url = "https://" + host + "/dns-query?name=" + kExampleName + "&type=A";
  return [client, url](const base::Context& ctx) {
    auto req = netio::Request::New(ctx, "GET", url);
    if (!req) return false;
    req->header.Set("accept", "application/dns-json");
    auto resp = client->Do(std::move(*req));
    if (!resp) return false;
    resp->body->Close();
    return resp->status == 200;
  };
}

Probes DefaultProbes() {
  Probes p;
  p.Spoof = [](const base::Context& ctx) { return resolve::CheckSpoof(ctx); };
  p.DoT = DoTProbe(kResolverAddress, JUX_NETCHECK_DOT_NAME, netx::Dialer(kDoTDial), nullptr);
  p.DoH = DoHProbe(JUX_NETCHECK_DOH_HOST, netx::DialContext, nullptr);
  p.StateCA = [] { return !trust::SystemStateCA().empty(); };
  p.MITM = [](const base::Context& ctx, const std::string& host) {
    return trust::Observe(ctx, host).state;
  };
  p.Hosts = trust::SiteCertHosts();
  return p;
}

Report Run(const base::Context& ctx) { return Run(ctx, DefaultProbes()); }

Report Run(const base::Context& parent, const Probes& probes) {
  auto [ctx, cancel] = base::WithTimeout(parent, kRunLimit);
  base::ScopedCancel done(cancel);
  Report rep;
  rep.At = base::RealClock().Now();
  std::mutex mu;  // guards rep while the probes run
  // Called after the lock on mu is released, so a slow callback does not hold up the other probes.
  // It runs on the probe's own thread, so calls can overlap.
  auto finished = [&](const std::string& probe) {
    if (probes.AfterResult) probes.AfterResult(probe);
  };
  // Declared after ctx, rep, mu and finished, which the threads use by reference: if an exception
  // left this function, the jthreads would join before those are destroyed.
  std::vector<std::jthread> tasks;
  if (probes.Spoof) {
    tasks.emplace_back([&] {
      resolve::Spoof s = probes.Spoof(ctx);
      {
        std::lock_guard lk(mu);
        rep.DNSSpoofed = s.spoofed;
        rep.DNSDetail = s.text;
      }
      finished("spoof");
    });
  }
  if (probes.DoT) {
    tasks.emplace_back([&] {
      bool ok = probes.DoT(ctx);
      {
        std::lock_guard lk(mu);
        rep.DoTOpen = ok;
      }
      finished("dot");
    });
  }
  if (probes.DoH) {
    tasks.emplace_back([&] {
      bool ok = probes.DoH(ctx);
      {
        std::lock_guard lk(mu);
        rep.DoHByName = ok;
      }
      finished("doh");
    });
  }
  if (probes.StateCA) {
    tasks.emplace_back([&] {
      bool ok = probes.StateCA();
      {
        std::lock_guard lk(mu);
        rep.StateCA = ok;
      }
      finished("stateCA");
    });
  }
  if (probes.MITM) {
    // One thread per host: three hosts and the four other probes make seven threads.
    for (const auto& host : probes.Hosts) {
      tasks.emplace_back([&, host] {
        bool state = probes.MITM(ctx, host);
        if (state) {
          std::lock_guard lk(mu);
          rep.MITM.push_back(host);
        }
        finished(host);
      });
    }
  }
  // The join has no limit of its own. Run ends on time only if the probes return once ctx is done.
  for (auto& t : tasks) t.join();
  return rep;
}

std::map<std::string, Report> loadAll(const std::string& path) {
  std::map<std::string, Report> out;
  if (path.empty()) return out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = base::ParseJSON(ss.str());
  if (!j || !j->is_object()) return out;
  // A fresh map is returned, so entries decoded before the failure do not get through.
  if (!base::FromJSONValue(*j, out, "netcheck")) return {};
  return out;
}

std::map<std::string, Report> LoadAll(const std::string& path) {
  std::lock_guard lk(storeMu);
  return loadAll(path);
}

base::Status Save(const std::string& path, const std::string& key, const Report& report) {
  if (path.empty()) return base::Ok();
  std::lock_guard lk(storeMu);
  // loadAll, not LoadAll: storeMu is already held and is not recursive. Holding it from this read
  // to the write keeps two concurrent saves from losing each other's entry.
  auto all = loadAll(path);
  all[key] = report;
  base::Json j;
  // A failed conversion returns before the file is touched, so the old store stays.
  if (auto st = base::ToJSONValue(all, j); !st) return st;
  return state::WriteAtomic(path, base::EncodeJSON(j, {.indent = 2}));
}

}  // namespace jux::netcheck
