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

using Results = base::Chan<base::Error>;

// The probes of every check. A check's return cancels those it no longer
// waits for, and they end soon after. At exit, before OpenSSL's own clean-up
// (registered first, so run last), the checks under way are cancelled and
// every probe's task is joined, its thread's exit included: none runs on
// into what the process tears down.
class probeTasks {
 public:
  static probeTasks& Get() {
    static probeTasks* t = [] {
      OPENSSL_init_crypto(0, nullptr);
      auto* t = new probeTasks();  // outlives the exit's stop
      std::atexit([] { Get().stop(); });
      return t;
    }();
    return *t;
  }
  // Ends with stop, and every check's context with it.
  const base::Context& life() const { return life_; }
  // Runs a probe on a task of its own; its answer goes to out, which has
  // room for it. Once stopped, the probe does not run and ctx's end answers.
  void go(const base::Context& ctx, std::shared_ptr<Results> out,
          std::function<base::Error()> probe) {
    if (!tasks_.Go([out, probe = std::move(probe)] { out->Send(probe()); })) {
      out->Send(ctx.Err() ? ctx.Err() : netio::ErrClosed);
    }
  }
  void wait() { tasks_.Wait(); }
  void stop() {
    cancel_();
    tasks_.Stop();
  }

 private:
  probeTasks() { std::tie(life_, cancel_) = base::WithCancel(base::Context()); }

  base::Context life_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
};

// A check's context: the caller's, ended by the exit's stop too.
class checkContext {
 public:
  explicit checkContext(const base::Context& ctx) {
    std::tie(ctx_, cancel_) = base::WithCancel(ctx);
    hook_ = probeTasks::Get().life().OnDone(cancel_);
  }
  ~checkContext() {
    probeTasks::Get().life().RemoveOnDone(hook_);
    cancel_();
  }
  checkContext(const checkContext&) = delete;
  checkContext& operator=(const checkContext&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  uint64_t hook_ = 0;
};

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
  checkContext check(ctx);
  const base::Context& vctx = check.ctx();
  probeTasks& tasks = probeTasks::Get();
  // Every channel has room for all its senders: a task whose answer is no
  // longer wanted still sends and ends.
  auto probes = std::make_shared<Results>(3);
  auto tcp = std::make_shared<Results>(1);
  auto dns = std::make_shared<Results>(1);
  auto checks = std::make_shared<SystemChecks>(c);
  tasks.go(vctx, probes,
           [vctx, checks] { return systemGetStatus(vctx, *checks, checks->probe1, 4s, 204); });
  tasks.go(vctx, probes,
           [vctx, checks] { return systemGetStatus(vctx, *checks, checks->probe2, 4s, 204); });
  tasks.go(vctx, probes, [vctx, checks] { return systemGet(vctx, *checks, checks->probe3, 8s); });
  tasks.go(vctx, tcp, [vctx, checks] { return systemGet(vctx, *checks, checks->tcp, 8s); });
  tasks.go(vctx, dns, [vctx, checks] { return lookup(vctx, *checks, 4s); });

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

void WaitProbes() { probeTasks::Get().wait(); }

base::Error quickConfirm(const base::Context& ctx, const SystemChecks& c) {
  checkContext check(ctx);
  const base::Context& qctx = check.ctx();
  auto probes = std::make_shared<Results>(2);
  auto checks = std::make_shared<SystemChecks>(c);
  for (const std::string* url : {&checks->probe1, &checks->probe2}) {
    probeTasks::Get().go(qctx, probes, [qctx, checks, url] {
      return systemGetStatus(qctx, *checks, *url, 5s, 204);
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
