// Verification through the system's own network stack.
#include "cmd/juxd/verify.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <memory>

#include "cmd/juxd/daemon.h"
#include "lib/base/chan.h"
#include "lib/base/task.h"
#include "lib/netio/http_client.h"
#include "lib/netio/socket.h"

namespace jux::juxd {

namespace {

using namespace std::chrono_literals;

base::Clock& clockOf(const SystemChecks& c) { return c.clock ? *c.clock : base::RealClock(); }

// The probes of every check. A check's return cancels those it no longer
// waits for, and they end soon after; at exit, before OpenSSL's own clean-up
// (registered first, so run last), they are waited for, so that none runs on
// into what the process tears down.
base::WaitGroup& probeTasks() {
  static base::WaitGroup* wg = [] {
    OPENSSL_init_crypto(0, nullptr);
    auto* wg = new base::WaitGroup();  // outlives the exit's wait
    std::atexit([] { probeTasks().Wait(); });
    return wg;
  }();
  return *wg;
}

void goProbe(std::function<void()> fn) {
  base::WaitGroup& wg = probeTasks();
  wg.Add();
  base::Go([&wg, fn = std::move(fn)] {
    fn();
    wg.Done();
  });
}

base::Error get(const base::Context& ctx, const SystemChecks& c, std::string_view url,
                base::Duration limit, bool follow, std::optional<int> want) {
  auto [rctx, cancel] = base::WithTimeout(ctx, limit, clockOf(c));
  base::ScopedCancel done(cancel);
  netio::TransportOptions to;
  to.dial = c.dial ? c.dial : netio::SystemDialer();
  to.tls.roots = c.roots;
  // Every check opens its own connection so that it tests the route as it is now.
  to.disable_keep_alives = true;
  to.max_idle_conns = 0;
  to.clock = c.clock;
  netio::ClientOptions co;
  co.transport = std::make_shared<netio::Transport>(std::move(to));
  co.clock = c.clock;
  if (!follow) {
    co.check_redirect = [](const netio::Request&, const std::vector<netio::Request>&) {
      return base::Status(base::Fail(netio::ErrUseLastResponse));
    };
  }
  netio::Client client(std::move(co));
  auto resp = client.Get(rctx, url);
  if (!resp) return resp.error();
  resp->body->Close();
  if (want) {
    if (resp->status != *want) {
      return base::Errorf("код ответа {}, ждали {}", resp->status, *want);
    }
    return {};
  }
  if (resp->status >= 500) return base::Errorf("код ответа {}", resp->status);
  return {};
}

base::Error lookup(const base::Context& ctx, const SystemChecks& c, base::Duration limit) {
  auto [lctx, cancel] = base::WithTimeout(ctx, limit, clockOf(c));
  base::ScopedCancel done(cancel);
  if (c.lookup) return base::ErrOf(c.lookup(lctx, c.dnsName));
  // A UDP socket's connect resolves the name through the system resolver and
  // sends nothing.
  auto conn = netio::Dial(lctx, "udp", netio::JoinHostPort(c.dnsName, "53"));
  if (!conn) return conn.error();
  (*conn)->Close();
  return {};
}

using Results = base::Chan<base::Error>;

}  // namespace

base::Error systemGet(const base::Context& ctx, const SystemChecks& c, std::string_view url,
                      base::Duration limit) {
  return get(ctx, c, url, limit, true, std::nullopt);
}

base::Error systemGetStatus(const base::Context& ctx, const SystemChecks& c,
                            std::string_view url, base::Duration limit, int want) {
  return get(ctx, c, url, limit, false, want);
}

base::Error verifyThroughSystem(const base::Context& ctx, const SystemChecks& c) {
  auto [vctx, cancel] = base::WithCancel(ctx);
  base::ScopedCancel done(cancel);
  // Every channel has room for all its senders: a task whose answer is no
  // longer wanted still sends and ends.
  auto probes = std::make_shared<Results>(3);
  auto tcp = std::make_shared<Results>(1);
  auto dns = std::make_shared<Results>(1);
  auto checks = std::make_shared<SystemChecks>(c);
  goProbe([vctx, checks, probes] {
    probes->Send(systemGetStatus(vctx, *checks, checks->probe1, 4s, 204));
  });
  goProbe([vctx, checks, probes] {
    probes->Send(systemGetStatus(vctx, *checks, checks->probe2, 4s, 204));
  });
  goProbe([vctx, checks, probes] { probes->Send(systemGet(vctx, *checks, checks->probe3, 8s)); });
  goProbe([vctx, checks, tcp] { tcp->Send(systemGet(vctx, *checks, checks->tcp, 8s)); });
  goProbe([vctx, checks, dns] { dns->Send(lookup(vctx, *checks, 4s)); });

  base::Error last;
  for (int i = 0; i < 3; i++) {
    last = *probes->Recv();
    if (!last) return {};
  }
  if (vctx.Err()) return last;
  if (base::Error err = *tcp->Recv()) return base::Errorf("TCP через туннель не идёт: {}", err);
  if (*dns->Recv()) return base::Error::New("TCP через туннель идёт, а DNS через него не отвечает");
  return base::Error::New("через туннель идут адреса, но сайты проверки не открываются");
}

void WaitProbes() { probeTasks().Wait(); }

base::Error quickConfirm(const base::Context& ctx, const SystemChecks& c) {
  auto [qctx, cancel] = base::WithCancel(ctx);
  base::ScopedCancel done(cancel);
  auto probes = std::make_shared<Results>(2);
  auto checks = std::make_shared<SystemChecks>(c);
  for (const std::string* url : {&checks->probe1, &checks->probe2}) {
    goProbe([qctx, checks, probes, url] {
      probes->Send(systemGetStatus(qctx, *checks, *url, 5s, 204));
    });
  }
  base::Error last;
  for (int i = 0; i < 2; i++) {
    last = *probes->Recv();
    if (!last) return {};
  }
  return last;
}

SystemChecks SystemChecks::FromEnv(
    const std::function<std::optional<std::string>(std::string_view)>& env) {
  SystemChecks c;
  auto value = [&](std::string_view key) -> std::string {
    if (env) {
      auto v = env(key);
      return v ? *v : "";
    }
    const char* v = std::getenv(std::string(key).c_str());
    return v ? v : "";
  };
  if (std::string h = value("JUX_CHECK_HOST1"); !h.empty()) {
    c.probe1 = "http://" + h + "/generate_204";
    auto hp = netio::SplitHostPort(h);
    std::string name = hp ? hp->first : h;
    c.probe3 = "https://" + name + "/generate_204";
    c.dnsName = name;
  }
  if (std::string h = value("JUX_CHECK_HOST2"); !h.empty()) c.probe2 = "http://" + h + "/generate_204";
  if (std::string u = value("JUX_CHECK_TCP_URL"); !u.empty()) c.tcp = u;
  return c;
}

base::Error Daemon::verifyThroughSystem(const base::Context& ctx) {
  return juxd::verifyThroughSystem(ctx, SystemChecks::FromEnv(opts_.env));
}

base::Error Daemon::quickConfirm(const base::Context& ctx) {
  return juxd::quickConfirm(ctx, SystemChecks::FromEnv(opts_.env));
}

}  // namespace jux::juxd
