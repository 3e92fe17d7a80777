// The periodic check of the bare network while no tunnel runs.
#include <filesystem>
#include <thread>

#include "cmd/juxd/daemon.h"
#include "internal/api/policy.h"
#include "internal/netcheck/netcheck.h"
#include "internal/trust/trust.h"
#include "internal/version/version.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::juxd {

namespace {

// Checks the bare network, stamps the report with the current network's data, saves it under that
// network's key and, with telemetry enabled, sends it. The timer leads to netcheckTick, which
// decides whether a check is due. Apart from that, the file keeps a process-wide cache of the
// certificate store list behind its own mutex.
constexpr base::Duration kFirst = std::chrono::minutes(2);
constexpr base::Duration kEvery = std::chrono::minutes(10);
constexpr base::Duration kNetcheckYoung = std::chrono::hours(24);
constexpr base::Duration kStoresFresh = std::chrono::minutes(10);

std::mutex storesMu;  // guards stores and storesAt
std::vector<std::string> stores;
base::Time storesAt{};

}  // namespace

std::string netcheckPath() {
  return (std::filesystem::path(journalPath()).parent_path() / "netcheck.json").string();
}

std::vector<std::string> stateCAStores(base::Clock& clock,
                                       const std::function<std::vector<std::string>()>& read) {
  std::lock_guard lk(storesMu);
  base::Time now = clock.Now();
  // A clock set back counts as stale too.
  if (storesAt == base::Time{} || now < storesAt || now - storesAt >= kStoresFresh) {
    // Read under storesMu, so concurrent callers wait and share one result; read must not call
    // back into this cache.
    stores = read ? read() : trust::Stores();
    storesAt = now;
  }
  return stores;
}

void forgetStateCAStores() {
  std::lock_guard lk(storesMu);
  stores.clear();
  // The zero time makes the next stateCAStores call read again, whatever its clock says.
  storesAt = {};
}

std::optional<netcheck::Report> Daemon::lastNetcheck() {
  auto all = netcheck::LoadAll(netcheckPath());
  auto it = all.find(netKey());
  if (it == all.end()) return std::nullopt;
  return it->second;
}

netcheck::Report Daemon::runNetcheck(const base::Context& ctx) {
  netcheck::Report r = netcheckRun ? netcheckRun(ctx) : netcheck::Run(ctx);
  netinfo::Info n = tel->Network(ctx);
  r.Network = n.Kind;
  r.ASN = n.ASN;
  r.Country = n.Country;
  r.ClientVersion = std::string(version::kBuild);
  r.Platform = "windows";
  std::string key = netKey();
  (void)netcheck::Save(netcheckPath(), key, r);
  base::Logf(
      "сеть {}: подмена DNS {}, DoT {}, DoH по имени {}, УЦ Минцифры в системе {}, подмена "
      "сертификатов [{}]",
      key, r.DNSSpoofed, r.DoTOpen, r.DoHByName, r.StateCA, base::Join(r.MITM, " "));
  // Saving and logging are done by now and do not depend on telemetry. A failed send only adds a
  // log line, and the caller gets the report either way.
  if (tel->Enabled()) {
    if (auto src = telemetrySource()) {
      auto [sctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
      base::Json j;
      if (base::ToJSONValue(r, j)) {
        if (auto s = api::SendNetworkReport(src->Client, sctx, src->Token, src->Hwid, j); !s) {
          base::Logf("отчёт о сети не отправлен: {}", s.error());
        }
      }
    }
  }
  return r;
}

void Daemon::netcheckTick(const base::Context& root) {
  if (!disconnected() || !tel->Enabled()) return;
  // Age is judged per network: a report 23 hours old skips the check, one exactly 24 hours old
  // does not, and a network with no saved report is checked at the next tick.
  if (auto last = lastNetcheck(); last && clock_.Now() - last->At < kNetcheckYoung) return;
  (void)runNetcheck(root);
}

void Daemon::watchNetcheck(const base::Context& root) {
  // The checks run on a task of their own, one at a time, in the order the
  // timers fire.
  every(
      root, kEvery,
      [this, root] {
        netcheckTick(root);
        // Called after skipped ticks too, so it marks a finished tick, not a finished check.
        if (netcheckTicked) netcheckTicked();
      },
      kFirst);
}

}  // namespace jux::juxd
