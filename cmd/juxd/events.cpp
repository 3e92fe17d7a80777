// What the daemon does of its own accord: the connect at start, a change of
// the network, a direct address to report, and a restart of the LAN proxy.
#include "cmd/juxd/daemon.h"
#include "cmd/juxd/session.h"
#include "internal/account/account.h"
#include "internal/netreport/netreport.h"
#include "internal/netwatch/netwatch.h"
#include "internal/version/version.h"
#include "lib/base/log.h"

namespace jux::juxd {

void Daemon::restartLanProxy() {
  std::shared_ptr<Session> cur;
  {
    std::lock_guard lk(mu);
    cur = sessions().cur;
  }
  if (!cur) return;
  cur->stopProxy();
  cur->startProxy();
}

void Daemon::reportAddr(const std::string& key, const std::string& host, int port,
                        std::string_view cls) {
  if (key != netKey()) return;
  netreport::Event e;
  e.ASN = operatorASN();
  e.Region = operatorRegion();
  e.Node = host;
  e.Port = port;
  e.Via = "direct";
  e.Class = std::string(cls);
  e.App = std::string(version::kBuild);
  netreport::Default.Add(std::move(e));
}

void Daemon::onNetworkEvent(const std::string& kind, const std::string& detail, base::Time) {
  base::Logf("сеть: {} ({})", kind, detail);
  if (!eng) return;
  if (kind == netwatch::kResume) {
    eng->Resumed();
    afterResume();
    return;
  }
  ensureRoutes();
  eng->NetworkChanged(kind + ": " + detail);
}

void Daemon::autoConnectAtStart(state::State st, const base::Context& root) {
  auto run = [this, st = std::move(st), root] {
    if (root.Err()) return;
    // Post-quantum mode as it stands after the wait, not as it was loaded.
    std::string name = st.LastManual && !tunnelSettings().PQ ? st.LastProfile : "";
    base::Logf("подключение при запуске: {}", name.empty() ? "автовыбор" : name);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(180));
    if (auto s = account::UpdateGate(ctx, version::kBuild,
                                     [this](const base::Context& c) { return refreshPolicy(c); });
        !s) {
      base::Logf("подключение при запуске: {}", s.error());
      return;
    }
    if (base::Error err = eng->Connect(ctx, name, !st.KillSwitchOff)) {
      base::Logf("подключение при запуске не удалось: {}", err);
    }
  };
  // The timer only wakes the task, so nothing of the daemon outlives it
  // when the run ends first.
  auto woke = std::make_shared<base::Chan<int>>(1);
  clock_.AfterFunc(std::chrono::seconds(3), [woke] { woke->TrySend(1); });
  go([woke, root, run = std::move(run)] {
    if (woke->Recv(root)) run();
  });
}

}  // namespace jux::juxd
