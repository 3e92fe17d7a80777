// The start-up of the service, in its fixed order, and its shut-down.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cmd/juxd/daemon.h"
#include "internal/account/account.h"
#include "internal/addrcheck/addrcheck.h"
#include "internal/netinfo/netinfo.h"
#include "internal/netreport/netreport.h"
#include "internal/netwatch/netwatch.h"
#include "internal/nodestate/nodestate.h"
#include "cmd/juxd/profiles.h"
#include "cmd/juxd/session.h"
#include "internal/api/api.h"
#include "internal/bugreport/bugreport.h"
#include "internal/guard/guard.h"
#include "internal/resolve/resolve.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/state/cache_files.h"
#include "internal/tun/tun.h"
#include "internal/version/version.h"
#include "lib/base/flags.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/netio/socket.h"
#include "lib/win/fwp_nft.h"
#include "lib/win/machine_network.h"
#include "lib/win/network_backend.h"
#include "lib/win/security.h"
#include "lib/win/win_errors.h"

namespace jux::juxd {

namespace fs = std::filesystem;

namespace {

// The process's log ring, made before the first line and kept for the run.
apiserver::LogRing& ring() {
  static apiserver::LogRing* r = new apiserver::LogRing(500);
  return *r;
}

// The proxy engine prints a start banner of its own that says nothing the
// service's log needs.
bool quiet(std::string_view line) {
  return !(line.find("proxy: engine") != std::string_view::npos &&
           line.find(" started") != std::string_view::npos);
}

void setUpLog() {
  base::logging::SetPrefix(base::logging::Prefix::kSeconds);
  base::logging::SetFilter(quiet);
  base::logging::SetWriter([](std::string_view bytes) { ring().Write(bytes); });
}

// The shut-down's time before the service manager's limit (15 s), with room
// for the closer's report; the telemetry's last flush gets at most its own 10 s.
constexpr base::Duration kStopBudget = std::chrono::seconds(14);
constexpr base::Duration kLastFlushLimit = std::chrono::seconds(10);

// The self-pipe that SIGINT and SIGTERM write to once the start-up waits.
std::atomic<int> signalPipe[2] = {-1, -1};
// Handlers running now, on whatever task took the signal: the pipe closes only
// once the last is out, so none writes to a closed descriptor or to whatever
// reuses its number. Lock-free atomics are safe in a handler; a lock is not.
std::atomic<int> inSignal{0};
void onSignal(int) {
  inSignal.fetch_add(1);
  char b = 1;
  if (int fd = signalPipe[1].load(); fd >= 0) (void)!::write(fd, &b, 1);
  inSignal.fetch_sub(1);
}
// The same wake from a task: a stop's callback or the serving task may still
// run after the wait has ended and closed the pipe (a removed callback may be
// running already), so it writes only under pipeMu while the pipe is open,
// never to a closed descriptor or to whatever reuses its number.
std::mutex pipeMu;
void wakeFromTask() {
  std::lock_guard lk(pipeMu);
  if (signalPipe[1].load() >= 0) onSignal(0);
}

struct Flags {
  std::string listen = "127.0.0.1:8777";
  std::string dev = "jux0";
  int mtu = 1420;
  int socks = 10808;
  bool cleanup = false, install = false, uninstall = false, earlyGuard = false;
  std::string owner;
  int updateWatch = 0;
};

// The lock of one service per machine: the emulated host and, where the
// service changes the real network, its namespace and resolver
// (security.h): what the sweep of the last run's leftovers touches, so that
// a second service, or a clean-up beside a running one, changes nothing.
constexpr std::string_view kSingleInstance = "Global\\JUX-juxd";

// Why the lock is not had, in the service's words.
std::string lockRefusal(const base::Error& err) {
  if (win::CodeOf(err) == win::kErrorAlreadyExists) {
    return fmt::format("служба уже запущена ({})", err.Text());
  }
  return fmt::format("не создать замок единственного экземпляра: {}", err.Message());
}

// The outcome of `-cleanup` on the console, beside the log's lines: a
// person ran it, and nothing to undo is an answer too.
void sayCleanedUp(std::FILE* out, const guard::Replayed& replayed, const std::string& swept) {
  std::vector<std::string> undone = replayed.done;
  if (!swept.empty()) undone.push_back(swept);
  std::string what = undone.empty() ? "ничего" : base::Join(undone, ", ");
  if (replayed.errs.empty() && undone.empty()) {
    std::fprintf(out, "juxd: откатывать нечего — сетевых изменений службы нет\n");
  } else if (replayed.errs.empty()) {
    std::fprintf(out, "juxd: откачено: %s\n", what.c_str());
  } else {
    std::fprintf(out, "juxd: откачено: %s; ошибки: %s\n", what.c_str(),
                 errorList(replayed.errs).c_str());
  }
  std::fflush(out);
}

// Every address of "nodes.json" that parses, node after node.
std::vector<base::IPAddr> nodeCacheAddrs() {
  std::vector<base::IPAddr> addrs;
  for (const auto& [node, texts] : state::LoadNodes()) {
    for (const std::string& t : texts) {
      if (auto a = base::ParseAddr(t)) addrs.push_back(*a);
    }
  }
  return addrs;
}

// The early guard: the kill switch before the network comes up, when the
// last run ended with it held for a wanted tunnel.
int runEarlyGuard(const std::string& dev) {
  auto single = win::NamedMutex::Create(kSingleInstance);
  if (!single) {
    base::Logf("ранняя защита: {} — сетевые изменения не трогаю", lockRefusal(single.error()));
    return 0;
  }
  auto journal = guard::Open(journalPath());
  if (!journal) {
    base::Logf("ранняя защита: журнал: {}", journal.error());
    return 0;
  }
  if (!crashRestore(**journal, false)) return 0;
  std::vector<base::IPAddr> addrs = nodeCacheAddrs();
  guard::Ensured e = guard::HoldKillSwitch(**journal, dev, addrs);
  if (!e.err) {
    base::Logf("ранняя защита не встала: {}", e.err.error());
  } else if (e.installed) {
    base::Logf("ранняя защита поставлена до сети (нод разрешено: {})", addrs.size());
  }
  return 0;
}

// A journal that does not read is put aside, so that it is kept for a
// look but never replayed again, and a fresh one is opened.
std::shared_ptr<guard::Journal> openJournal(base::Clock& clock) {
  auto j = guard::Open(journalPath());
  if (j) return *j;
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.Now()));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string aside = fmt::format("{}.{:04}{:02}{:02}-{:02}{:02}{:02}.bad", journalPath(),
                                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                  tm.tm_min, tm.tm_sec);
  std::error_code ec;
  fs::rename(journalPath(), aside, ec);
  if (ec) {
    base::Logf("журнал сетевых изменений: {}", j.error());
    return *guard::Open("");
  }
  base::Logf("журнал сетевых изменений: {}; отложен как {}", j.error(),
             fs::path(aside).filename().string());
  auto fresh = guard::Open(journalPath());
  return fresh ? *fresh : *guard::Open("");
}

// Clears the process-wide hooks the start-up points at its daemon.
void unhookDaemon() {
  addrcheck::SetScoutReport(nullptr);
  addrcheck::SetReport(nullptr);
  account::SetRefreshHook(nullptr);
  account::SetSettingsAppliedHook(nullptr);
  api::SiteDialHook = nullptr;
}

}  // namespace

int Run(Options opts) {
  // Two heaps for the whole service. The stack's buffers grow and shrink
  // on whichever of thousands of tasks touches them, and with a heap for
  // each core's worth of tasks the room freed in one heap sat idle while
  // another grew: at a thousand uploads, 700 MiB for 256 MiB of buffers,
  // against 424 MiB with two.
  ::mallopt(M_ARENA_MAX, 2);
  try {
    base::Clock& clock = opts.clock ? *opts.clock : base::RealClock();
    auto env = [&opts](std::string_view name) -> std::string {
      if (opts.env) return opts.env(name).value_or("");
      const char* v = std::getenv(std::string(name).c_str());
      return v ? v : "";
    };
    // Held from before the last run's changes are undone to the very end.
    std::unique_ptr<win::NamedMutex> single;
    // Every way out but a fatal start is a clean end: the service's cgroup
    // goes with the process, for the next start to make afresh, and the lock
    // is let go with nothing of the service's left behind it.
    auto exitWith = [&opts, &single](int code) -> int {
      win::LeaveServiceCgroup();
      single.reset();
      if (opts.exit) opts.exit(code);
      return code;
    };
    if (win::TokenElevated()) protectFolder(stateDir());
    setUpLog();

    // Flags.
    base::FlagSet fs("juxd");
    Flags f;
    fs.String(&f.listen, "listen", "адрес API и интерфейса");
    fs.String(&f.dev, "dev", "имя TUN-интерфейса");
    fs.Int(&f.mtu, "mtu", "MTU туннеля");
    fs.Int(&f.socks, "socks", "локальный SOCKS5 для проверок");
    fs.Bool(&f.cleanup, "cleanup",
            "откатить сетевые изменения по журналу и выйти (для удаления клиента)");
    fs.Bool(&f.install, "install", "Windows: установить и запустить службу JUX");
    fs.Bool(&f.uninstall, "uninstall", "Windows: остановить и удалить службу JUX");
    fs.String(&f.owner, "owner",
              "Windows, с -install: учётная запись, установившая JUX, — только она (и "
              "администраторы) читает токен окна");
    fs.Bool(&f.earlyGuard, "early-guard",
            "поставить защиту от утечек до сети, если человек был подключён с ней (юнит "
            "juxd-guard-early, Linux)");
    fs.Int(&f.updateWatch, "update-watch",
           "Windows: сторож обновления — дождаться установщика с этим PID и запустить службу, "
           "если она не работает");
    if (auto s = fs.Parse(opts.args); !s) {
      if (base::Is(s.error(), base::ErrHelp)) {
        std::fputs(fs.Usage().c_str(), opts.err);
        return exitWith(0);
      }
      std::fprintf(opts.err, "%s\n%s", s.error().Message().c_str(), fs.Usage().c_str());
      return exitWith(2);
    }

    // The network facilities: the machine's own, or the emulation.
    std::optional<win::NetBackend> net;
    if (opts.seedNetwork) {
      net = win::ChosenNetBackend();
      if (!net) {
        std::fprintf(opts.err, "juxd: JUX_WIN_NET: ожидается \"linux\" или \"memory\", а не %s\n",
                     base::Quote(env("JUX_WIN_NET")).c_str());
        return exitWith(2);
      }
      win::InstallNetBackend(*net);
      // The machine's filter knows the service's own traffic by this mark.
      if (*net == win::NetBackend::kLinux) netio::SetSocketMark(uint32_t(kTransportMark));
    }

    // One-shot modes.
    if (f.updateWatch != 0) return exitWith(runUpdateWatch(WinHost{}, uint32_t(f.updateWatch)));
    if (f.earlyGuard) return exitWith(runEarlyGuard(f.dev));
    if (auto code = serviceCommand(WinHost{}, f.install, f.uninstall, f.owner, opts.out, opts.err)) {
      return exitWith(*code);
    }
    // The service host.
    ServiceRun service = serviceStart(WinHost{}, stateDir());

    // Rights.
    if (!win::TokenElevated()) {
      std::fprintf(opts.err, "juxd: нужны права root (TUN, маршруты, kill switch)\n");
      return exitWith(1);
    }
    // The final log prefix.
    base::logging::SetPrefix(env("JOURNAL_STREAM").empty() ? base::logging::Prefix::kMicros
                                                           : base::logging::Prefix::kNone);

    // The real backend is the machine itself: nothing to copy.
    if (net == win::NetBackend::kMemory) win::SeedFromMachine(win::EmulatedHostIpHelperRoutes());

    // One service per machine, before anything of the last run is undone.
    if (auto lock = win::NamedMutex::Create(kSingleInstance); lock) {
      single = std::move(*lock);
    } else {
      std::fprintf(opts.err, "juxd: %s — сетевые изменения не трогаю\n",
                   lockRefusal(lock.error()).c_str());
      return exitWith(1);
    }

    // The journal: restore or clean up.
    std::shared_ptr<guard::Journal> journal = openJournal(clock);
    std::optional<state::State> restore = crashRestore(*journal, f.cleanup);
    guard::Replayed replayed;  // what the clean-up undid
    std::string swept;
    if (restore) {
      // Before anything else: a run that died before it journaled its kill
      // switch left none, and a reboot takes the kept one away; the machine
      // must not talk past the tunnel meanwhile.
      std::vector<base::IPAddr> addrs = nodeCacheAddrs();
      guard::Ensured e = guard::HoldKillSwitch(*journal, f.dev, addrs);
      if (!e.err) {
        base::Logf("kill switch при старте не встал: {}", e.err.error());
      } else if (e.installed) {
        base::Logf("kill switch поставлен при старте (нод разрешено: {})", addrs.size());
      }
      tun::MarkAfterCrash();
      guard::Replayed r = journal->ReplayKeeping({"wfp_off"});
      base::Logf(
          "прошлый запуск закончился с поднятым путём (падение, перезагрузка, обновление): kill "
          "switch оставлен, подключаюсь к {}; откачено: {}; ошибки: {}",
          restore->LastProfile.empty() ? "автовыбору" : restore->LastProfile,
          base::Join(r.done, ", "), errorList(r.errs));
    } else {
      replayed = journal->Replay();
      if (!replayed.done.empty() || !replayed.errs.empty()) {
        tun::MarkAfterCrash();
        base::Logf("откат с прошлого раза: {}; ошибки: {}", base::Join(replayed.done, ", "),
                   errorList(replayed.errs));
      }
      swept = guard::Sweep(f.dev);
      if (!swept.empty()) base::Logf("убрано с прошлого раза без журнала: {}", swept);
    }
    if (f.cleanup) {
      guard::FlushDNS();
      sayCleanedUp(opts.out, replayed, swept);
      return exitWith(0);
    }
    // The kill switch knows the service's own sockets by a cgroup of its own
    // as well as by their mark, which any program with CAP_NET_RAW can set:
    // joined before the service opens a socket.
    base::Status bound = win::ServiceTrafficBound();

    // The address, then the daemon.
    netio::ServerOptions so = apiserver::LocalServerOptions();
    so.clock = opts.clock;
    auto server = netio::Server::Bind("tcp", f.listen, so);
    // The daemon ends with the run; the hooks that reach it go first.
    auto daemon = std::make_unique<Daemon>(opts, f.dev, f.mtu, journal);
    Daemon* d = daemon.get();
    struct Unhook {
      ~Unhook() { unhookDaemon(); }
    } unhook;
    if (!server) {
      d->fatalStart(base::Errorf("адрес {} занят", f.listen).Wrap(server.error()));
    }

    d->history = path::History::LoadHistory((fs::path(stateDir()) / "passport.json").string(),
                                            clock);
    netreport::Default.SetFile((fs::path(stateDir()) / "net-reports.json").string());
    resolve::SetCacheFile((fs::path(stateDir()) / "dns-cache.json").string());
    // Address checks dial past the tunnel, bound to the default route's interface.
    addrcheck::SetDial([](const base::Context& ctx, std::string_view network,
                          std::string_view address) {
      return tun::DirectDialer(netinfo::DefaultRouteDev())->Dial(ctx, network, address);
    });
    addrcheck::SetShut([](const std::string& address) {
      int64_t asn = operatorASN();
      return nodestate::Shut(asn ? "AS" + std::to_string(asn) : "", address);
    });
    addrcheck::SetScoutReport([d](const std::string& key, const std::string& host, int port,
                                  bool open) {
      d->reportAddr(key, host, port, netreport::ScoutClass(open));
    });
    addrcheck::SetReport([d](const std::string& key, const std::string& host, int port) {
      d->reportAddr(key, host, port, "addr_silent");
    });
    if (auto s = bugreport::WatchCrashes(
            (fs::path(journal->Path().empty() ? journalPath() : journal->Path()).parent_path() /
             "crash.txt")
                .string());
        !s) {
      base::Logf("сбор падений: {}", s.error());
    }
    d->split = split::Table::Load((fs::path(stateDir()) / "split.json").string(), clock);
    d->split->SetOnUserSet(account::MarkUserSplit);
    if (auto st = state::Load()) account::RestorePolicy(*st, d->split.get());
    // The account's hooks: the site client's policy revisions, the bug
    // report's settings line, the policy refresh and the settings-applied signal.
    account::InstallHooks();
    account::SetRefreshHook([d](const base::Context& ctx) { return d->refreshPolicy(ctx); });
    account::SetSettingsAppliedHook(
        [d](bool, const apiserver::Settings&) { d->restartLanProxy(); });
    // Every request to the site dials through the selection policy; set
    // before the first task that may ask the site starts, never while one reads it.
    api::SiteDialHook = [d](const base::Context& ctx, std::string_view network,
                            std::string_view address) { return d->siteDial(ctx, network, address); };
    d->policyAtStart();
    relaunchAfterUpdate(WinHost{}, stateDir(), [d](std::function<void()> fn) { d->go(std::move(fn)); });

    // The per-program rules.
    (void)d->appsState();

    // The node address cache; the kept kill switch lets the nodes through.
    {
      std::lock_guard lk(d->mu);
      for (const auto& [node, texts] : state::LoadNodes()) {
        auto& list = d->nodes[node];
        for (const std::string& t : texts) {
          if (auto a = base::ParseAddr(t)) list.push_back(*a);
        }
      }
    }
    if (restore) {
      std::vector<base::IPAddr> addrs = d->allNodeIPs();
      guard::Ensured e = guard::EnsureKillSwitch(f.dev, addrs);
      if (!e.err) {
        base::Logf("kill switch при старте не встал: {}", e.err.error());
      } else if (e.installed) {
        base::Logf("kill switch поставлен при старте (нод разрешено: {})", addrs.size());
      }
    }

    // The token. A wanted tunnel's kill switch stays, as after a crash:
    // the service manager's restart takes the restore case again.
    if (auto s = d->prepareToken(); !s) d->fatalStart(s.error());

    // Telemetry, and the root context the tasks run under.
    {
      auto st = state::Load();
      bool enabled = st && st->TelemetryEnabled();
      telemetry::Options to;
      to.clock = opts.clock;
      d->tel = std::make_unique<telemetry::Reporter>([d] { return d->telemetrySource(); },
                                                     std::string(version::kBuild), "windows",
                                                     enabled, to);
      d->tel->SetDetectGate([d] { return d->disconnected(); });
    }
    auto [root, cancelRoot] = base::WithCancel(base::Context::Background());
    std::thread telemetryRun([d, root = root] { d->tel->Run(root); });

    // The engine; its loop starts at once, offline.
    d->startEngine();
    d->eng->OnAttempt([d](const apiserver::ConnTiming& t, bool recovery) { d->reportAttempt(t, recovery); });

    // The watchers.
    d->go([d, root = root] { d->watchGames(root); });
    d->watchNetcheck(root);
    d->watchHealth(root);
    d->watchPassive(root);
    d->watchNotices(root);

    // Restore the last connection, or connect at start when asked.
    if (restore) {
      std::string name = restore->LastProfile;
      if (auto fresh = state::Load(); fresh && !fresh->LastManual) name.clear();
      if (!name.empty() && d->history && d->history->IsBroken(d->netKey(), name)) {
        base::Logf("прошлый сервер {} в этой сети не пропускает трафик — выбираю автоматически",
                   base::Quote(name));
        name.clear();
      }
      d->eng->Restore(name, true);
    } else if (auto st = state::Load(); st && st->AutoConnect && !st->AppToken.empty()) {
      d->autoConnectAtStart(*st, root);
    }

    // Network changes; the service runs on without them.
    {
      netwatch::Options wo;
      wo.Adapter = f.dev;
      wo.Clock = opts.clock;
      if (auto s = netwatch::Start(root, [d](const std::string& kind, const std::string& detail,
                                             base::Time at) { d->onNetworkEvent(kind, detail, at); },
                                   wo);
          !s) {
        base::Logf("наблюдение за сетью не запустилось: {}", s.error());
      }
    }

    // The local API. The wake of the wait below exists before the
    // serving task that may use it.
    {
      int fds[2] = {-1, -1};
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
      std::lock_guard lk(pipeMu);
      signalPipe[0] = fds[0];
      signalPipe[1] = fds[1];
    }
    std::shared_ptr<netio::ServeMux> mux = d->routes(ring());
    std::unique_ptr<netio::Server> srv = std::move(*server);
    std::string listenAddr = srv->Addr().address;
    // A failure to serve ends the run through this task, never beneath it:
    // the serving task only hands its error over and wakes the wait below.
    std::mutex servedMu;
    base::Error servedErr;  // under servedMu
    std::function<base::Status(netio::Server&, netio::Handler)> serve = opts.serve;
    if (!serve) serve = [](netio::Server& s, netio::Handler h) { return s.Serve(std::move(h)); };
    std::thread serving([srv = srv.get(), mux, serve, &servedMu, &servedErr] {
      auto s = serve(*srv, mux->AsHandler());
      if (!s && !base::Is(s.error(), netio::ErrServerClosed)) {
        {
          std::lock_guard lk(servedMu);
          servedErr = s.error();
        }
        wakeFromTask();
      }
    });

    // The banner, never in the log. A link only to a page that is served:
    // without it "/" answers 401 with nothing to read.
    bool managed =
        service.stop || !env("INVOCATION_ID").empty() || !env("JUX_SERVICE").empty();
    std::string version(version::kBuild);
    if (!d->servesPage()) {
      std::fprintf(opts.out,
                   "juxd %s запущен: локальный API на %s (веб-страница — после запуска с "
                   "JUX_WEBUI=1)\n",
                   version.c_str(), f.listen.c_str());
    } else if (managed) {
      std::fprintf(opts.out, "juxd %s запущен: http://%s/\n", version.c_str(), f.listen.c_str());
    } else {
      std::fprintf(opts.out, "juxd %s запущен: http://%s/#token=%s\n", version.c_str(),
                   f.listen.c_str(), d->token().c_str());
    }
    std::fprintf(opts.out, "токен для интерфейса: %s\n", d->tokenPath().c_str());
    if (!bound) {
      std::fprintf(opts.out,
                   "внимание: %s — kill switch узнаёт службу только по метке её сокетов, а её "
                   "может поставить себе любая программа с CAP_NET_RAW\n",
                   bound.error().Message().c_str());
    }
    std::fflush(opts.out);
    if (opts.serving) opts.serving(listenAddr);

    // Wait for a stop.
    struct sigaction sa{}, oldInt{}, oldTerm{};
    sa.sa_handler = onSignal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt);
    ::sigaction(SIGTERM, &sa, &oldTerm);
    uint64_t stopID = opts.stop.OnDone(wakeFromTask);
    uint64_t serviceStopID = service.stop ? service.stop->OnDone(wakeFromTask) : 0;
    for (;;) {
      pollfd p{signalPipe[0], POLLIN, 0};
      if (::poll(&p, 1, -1) > 0) break;
    }
    opts.stop.RemoveOnDone(stopID);
    if (service.stop) service.stop->RemoveOnDone(serviceStopID);
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);

    base::Error fatal;
    {
      std::lock_guard lk(servedMu);
      fatal = servedErr;
    }
    {
      std::lock_guard lk(pipeMu);
      int rd = signalPipe[0].exchange(-1), wr = signalPipe[1].exchange(-1);
      // A handler that came in before the old ones were back sees -1 from
      // here on, or is counted.
      while (inSignal.load() != 0) std::this_thread::yield();
      ::close(rd);
      ::close(wr);
    }
    if (fatal) {
      // No graceful shut-down, but the run ends on its own task: every task
      // ends first, so nothing changes the network while the journal is
      // replayed and nothing runs on when the process exits.
      serving.join();
      cancelRoot();
      telemetryRun.join();
      d->eng->Stop();
      d->shutdownSessions();
      account::StopBackground();
      selfupdate::Reset();
      selfupdate::Wait();
      d->tel->Close();
      d->stopTasks();
      d->fatalStart(fatal);
    }

    // Shut-down, within the service manager's 15 s after its stop request.
    base::Time stopAt = clock.Now();
    d->markStopping();
    std::fprintf(opts.out, "juxd: останавливаюсь\n");
    std::fflush(opts.out);
    {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
      (void)srv->Shutdown(ctx);
    }
    serving.join();
    d->eng->Stop();
    d->shutdownSessions();
    cancelRoot();
    telemetryRun.join();
    // What reaches the daemon ends before it: the account's refreshes and
    // list downloads and the update's download are cancelled, then waited for.
    account::StopBackground();
    selfupdate::Reset();
    selfupdate::Wait();
    // The telemetry's last flush gets what is left of the budget and is then
    // cancelled, with the TLS library still alive beneath it.
    base::Duration left = kStopBudget - (clock.Now() - stopAt);
    d->tel->Wait(std::max(base::Duration(0), std::min(left, kLastFlushLimit)));
    d->stopTasks();
    unhookDaemon();
    daemon.reset();
    service.closer();
    return exitWith(0);
  } catch (const Exited& e) {
    return e.code;
  }
}

}  // namespace jux::juxd
