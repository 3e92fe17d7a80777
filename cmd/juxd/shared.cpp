// The daemon's small shared operations: its state folder and network
// journal, the saved wish to be connected, lists of errors, the nodes'
// addresses and the tunnel's name.
#include <filesystem>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/session.h"
#include "lib/base/log.h"
#include "lib/base/text.h"

namespace jux::juxd {

std::string stateDir() {
  auto d = state::Dir();
  return d ? *d : std::string(".");
}

std::string journalPath() {
  return (std::filesystem::path(stateDir()) / "netjournal.json").string();
}

void saveWanted(bool wanted) {
  auto st = state::Load();
  if (!st || st->Wanted == wanted) return;
  st->Wanted = wanted;
  if (auto s = st->Save(); !s) base::Logf("состояние: не сохранить намерение: {}", s.error());
}

std::string errorList(const std::vector<base::Error>& errs) {
  std::vector<std::string> texts;
  for (const base::Error& e : errs) texts.push_back(e.Message());
  return "[" + base::Join(texts, " ") + "]";
}

std::vector<base::IPAddr> Daemon::allNodeIPs() {
  std::lock_guard lk(mu);
  std::vector<base::IPAddr> out;
  for (const auto& [name, addrs] : nodes) out.insert(out.end(), addrs.begin(), addrs.end());
  return out;
}

std::string Daemon::tunName() {
  SessionState& ss = sessions();
  std::lock_guard lk(mu);
  if (ss.cur && ss.cur->tunnel) return ss.cur->tunnel->Name();
  return dev;
}

}  // namespace jux::juxd
