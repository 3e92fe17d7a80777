// A daemon whose session steps that touch the machine are scripted: paths
// that dial straight out, an adapter in memory, a journal of fake steps.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/daemon_fixture_test.h"
#include "cmd/juxd/session.h"
#include "internal/guard/undo.h"
#include "lib/netio/socket.h"
#include "lib/win/wintun.h"

namespace jux::juxd::testing {

// A path that dials straight out and counts its closes.
class FakeTransport : public transport::Transport {
 public:
  explicit FakeTransport(std::string name, std::shared_ptr<std::vector<std::string>> closed)
      : name_(std::move(name)), closed_(std::move(closed)) {}
  base::Status Close() override {
    std::lock_guard lk(mu_);
    if (!done_) closed_->push_back(name_);
    done_ = true;
    return base::Ok();
  }
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                                    std::string_view address) override {
    dials++;
    return netio::Dial(ctx, network, address);
  }
  std::string Kind() const override { return "proxy"; }

  std::atomic<int> dials{0};

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> closed_;
  std::mutex mu_;
  bool done_ = false;
};

inline core::Profile node(const std::string& name, const std::string& addr) {
  core::Profile p;
  p.Name = name;
  p.Protocol = "vless";
  p.Transport = "tcp";
  p.Address = addr;
  p.Port = 443;
  return p;
}

class SessionTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    install();
  }
  // A daemon whose adapter MTU is mtu.
  void withMTU(int mtu) {
    d->shutdownSessions();
    d->trials().idle();
    Options opts;
    opts.clock = &clock;
    d = std::make_unique<Daemon>(opts, "juxt0", mtu, *guard::Open(""));
    d->history = path::History::LoadHistory("", clock);
    install();
  }
  // Node names resolve to one documentation address, and the names the
  // daemon forgets are kept, in order, for forgottenHosts().
  void recordForgottenHosts() {
    d->trials().resolveHost = [](const base::Context&,
                                 const std::string&) -> base::Result<resolve::Addrs> {
      return resolve::Addrs{*base::ParseAddr("192.0.2.70")};
    };
    d->trials().forgetHost = [this](const std::string& host) {
      std::lock_guard lk(forgetMu_);
      forgotten_.push_back(host);
    };
  }
  std::vector<std::string> forgottenHosts() {
    std::lock_guard lk(forgetMu_);
    return forgotten_;
  }
  void install() {
    guard::undo() = [this](const std::string& kind, const std::map<std::string, std::string>&,
                           const std::string&) -> base::Status {
      std::lock_guard lk(mu_);
      undone.push_back(kind);
      return base::Ok();
    };
    SessionSteps& s = d->sessions().steps;
    s.open = [this](std::string_view, const core::Profile& p)
        -> base::Result<transport::TransportPtr> {
      opened.push_back(p.Address);
      if (openErr) return base::Fail(openErr);
      return std::make_unique<FakeTransport>(p.Name, closed);
    };
    s.check = [this](const base::Context&, transport::Transport&, base::Duration) {
      transport::Result r;
      r.OK = checkOK;
      r.Status = checkOK ? 204 : 0;
      if (!checkOK) r.Err = base::Error::New("connection refused");
      return r;
    };
    s.startTunnel = [this](const base::Context& ctx, tun::DialerPtr dialer, tun::Config cfg)
        -> base::Result<std::shared_ptr<tun::Tunnel>> {
      mtus.push_back(static_cast<int>(cfg.MTU));
      if (tunErr) return base::Fail(tunErr);
      cfg.Wintun = &wintun;
      return tun::Tunnel::Start(ctx, std::move(dialer), cfg);
    };
    s.bringUp = [this](guard::Tx& tx, guard::Setup setup) -> base::Status {
      auto ok = [] { return base::Ok(); };
      RETURN_IF_ERROR(tx.Do("маршрут в туннель", ok, {"tun_route", {{"luid", "1"}}, "маршрут в туннель"}));
      if (setup.KillSwitch) {
        RETURN_IF_ERROR(tx.Do("kill switch", ok, {"wfp_off", {}, "kill switch"}));
      }
      if (bringUpErr) {
        (void)tx.Rollback();
        return base::Fail(bringUpErr);
      }
      return base::Ok();
    };
    s.appBypass = [](guard::Tx&) { return base::Ok(); };
    s.allowNode = [](guard::Tx& tx, const base::IPAddr& a) {
      return tx.Do("узел " + a.String(), [] { return base::Ok(); },
                   {"node_route", {{"ip", a.String()}}, "узел"});
    };
    s.verify = [this](const base::Context&) { return verifyErr; };
  }
  void TearDown() override {
    d->shutdownSessions();
    // A node address already known is refreshed on a task that uses the daemon.
    d->trials().idle();
    guard::undo() = guard::execUndo;
    DaemonTest::TearDown();
  }

  base::Result<std::shared_ptr<engine::Session>> open(const core::Profile& p, bool ks = false) {
    return d->openSession(base::Context::Background(), p, ks);
  }
  std::shared_ptr<Session> current() {
    std::lock_guard lk(d->mu);
    return d->sessions().cur;
  }

  win::MemoryWintun wintun;
  std::shared_ptr<std::vector<std::string>> closed = std::make_shared<std::vector<std::string>>();
  std::vector<std::string> opened;
  std::vector<int> mtus;
  std::vector<std::string> undone;
  base::Error openErr, tunErr, bringUpErr, verifyErr;
  bool checkOK = true;

 private:
  std::mutex mu_;
  std::mutex forgetMu_;  // guards forgotten_
  std::vector<std::string> forgotten_;
};

}  // namespace jux::juxd::testing
