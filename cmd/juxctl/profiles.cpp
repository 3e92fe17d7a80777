// probe and run: the profiles tested, or one run, through a proxy engine in
// this process and its local SOCKS5 port.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <fmt/format.h>

#include "cmd/juxctl/juxctl.h"
#include "internal/core/instance.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::juxctl {

namespace {

// One budget for loading the profiles, all the trials and the statistics sent after them. Thirty
// profiles that each spend the full kProbeCheck use it up (30 × 8 s = 240 s); the ones after that
// get a row with the context's error.
constexpr base::Duration kProbeLimit = base::seconds(240);
constexpr base::Duration kProbeCheck = base::seconds(8);
constexpr base::Duration kTrialCheck = base::seconds(6);
constexpr base::Duration kRunCheck = base::seconds(10);
// Trials of the automatic choice listen here, not on the port asked for with --socks, which is
// opened only for the profile that was picked.
constexpr int64_t kTrialPort = 12081;

// The engine stops when the probe or the run is done with it; its own
// failure to close changes nothing for them.
base::Result<std::unique_ptr<Engine>> startEngine(const core::Profile& p,
                                                  const core::EngineOptions& o) {
  ASSIGN_OR_RETURN(std::unique_ptr<core::Instance> inst, core::Start(p, o));
  std::shared_ptr<core::Instance> held(std::move(inst));
  // A closure that holds a shared_ptr can be copied, as one with a unique_ptr could not. It also
  // keeps the instance alive for as long as the closure exists.
  return std::make_unique<Engine>([held] { (void)held->Close(); });
}

// The state loaded afresh (for probe's statistics and the automatic
// choice); nullopt when it does not load.
std::optional<state::State> freshState() {
  auto st = state::Load();
  if (!st) return std::nullopt;
  return std::move(*st);
}

// SIGINT and SIGTERM noted on a self-pipe while a run serves.
class StopSignals {
 public:
  StopSignals() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
    // Set before the handlers go in, so that a signal arriving right after sigaction already finds
    // the pipe. The handler does nothing but write one byte, since write is among the few calls
    // allowed there; O_NONBLOCK keeps a full pipe from blocking it.
    writeEnd = pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      char b = 1;
      (void)!::write(writeEnd, &b, 1);
    };
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~StopSignals() {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    // The old handlers are back by now, so a later signal no longer comes here. Closing the pipe
    // before restoring them could let the handler write to a closed or reused descriptor.
    writeEnd = -1;
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Returns once a signal has been noted, also one that came before the call, as its byte stays in
  // the pipe. The signal itself may make poll fail with EINTR; the next turn of the loop then
  // finds the byte. The byte is not read, so a second call would return at once.
  void Wait() {
    for (;;) {
      pollfd p{pipe_[0], POLLIN, 0};
      if (::poll(&p, 1, -1) > 0) return;
    }
  }

 private:
  // Static because a handler without captures cannot reach an object; hence only one StopSignals
  // may exist at a time.
  static inline volatile int writeEnd = -1;  // read by the handler
  int pipe_[2] = {-1, -1};
  struct sigaction oldInt_ {
  }, oldTerm_{};
};

}  // namespace

const Runner& realRunner() {
  static const Runner r{
      .start = startEngine,
      .check = probe::Check,
      .exitIP = probe::ExitIP,
  };
  return r;
}

// Returns one row per profile, in the order given, whether the engine failed to start, the check
// failed or time ran out. Profiles go strictly one after another because they all use the same
// SOCKS5 port.
std::vector<probeRow> probeAll(const base::Context& ctx, const std::vector<core::Profile>& profiles,
                               const ProbeOptions& o, const Runner& runner) {
  std::vector<probeRow> rows;
  rows.reserve(profiles.size());
  core::EngineOptions eo{.SocksPort = o.socks, .LogLevel = "none", .Iface = o.iface};
  for (const core::Profile& p : profiles) {
    probeRow row{p, {}};
    if (ctx.Done()) {
      // Out of time: no engine to start, the row says why.
      row.Result.Err = ctx.Err();
      rows.push_back(std::move(row));
      continue;
    }
    auto engine = runner.start(p, eo);
    if (!engine) {
      row.Result.Err = engine.error();
      rows.push_back(std::move(row));
      continue;
    }
    row.Result = runner.check(ctx, o.socks, o.target, kProbeCheck);
    // The exit address is an extra: when asking for it fails, the row still counts as working and
    // rowLine leaves the field out.
    if (o.exitIP && row.Result.OK()) {
      if (auto ip = runner.exitIP(ctx, o.socks, kProbeCheck)) {
        row.Result.ExitIP = std::string(base::TrimSpace(*ip));
      }
    }
    (*engine)->Close();  // the port is free again for the next profile
    rows.push_back(std::move(row));
  }
  return rows;
}

// Working rows come first, by reply time; equal times keep their earlier order. Replies of 300 ms,
// a failure and 120 ms end up as 120, 300, failure. Without comparing OK first, a failure whose
// TTFB stayed zero would lead the list.
void sortRows(std::vector<probeRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const probeRow& a, const probeRow& b) {
    bool aok = a.Result.OK(), bok = b.Result.OK();
    if (aok != bok) return aok;
    return a.Result.TTFB < b.Result.TTFB;
  });
}

std::string rowLine(const probeRow& row) {
  std::string head = fmt::format("{} {}", base::PadRight(displayName(row.Profile.Name), 26),
                                 base::PadRight(row.Profile.Protocol, 9));
  const probe::Result& r = row.Result;
  if (!r.OK()) return fmt::format("{} ошибка: {}", head, probe::shortErr(r.Err));
  // The width of 4 is a minimum: 87 prints as "  87", while 12345 takes five places and shifts the
  // rest of its line.
  return fmt::format("{} код {}  соединение {:4d} мс  ответ {:4d} мс{}", head, r.Status,
                     base::WholeMillis(r.Handshake), base::WholeMillis(r.TTFB),
                     r.ExitIP.empty() ? "" : "  выход " + r.ExitIP);
}

base::Status cmdProbe(Env& env, Args args) {
  base::FlagSet fs("probe");
  ProbeOptions o;
  o.target = probe::DefaultPages().Check;
  fs.String(&o.target, "target", "адрес для проверки");
  fs.Int64(&o.socks, "socks", "локальный порт SOCKS5 для проверки");
  fs.Bool(&o.exitIP, "exit-ip", "узнавать адрес выхода ноды");
  fs.String(&o.iface, "interface",
            "отправлять трафик к ноде через этот интерфейс (мимо чужого VPN)");
  RETURN_IF_ERROR(parseFlags(env, fs, args));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kProbeLimit, env.Clock());
  base::ScopedCancel end(cancel);
  ASSIGN_OR_RETURN(Loaded l, loadProfiles(ctx));
  std::vector<probeRow> rows = probeAll(ctx, l.profiles, o, env.Run());

  if (auto st = freshState(); st && !st->TelemetryOff) {
    auto rep = detectedReporter(*st, ctx);
    for (const probeRow& row : rows) rep->RecordProbe(ctx, row.Profile, row.Result);
    (void)rep->Flush(ctx);
  }

  // Sorted only after the statistics are recorded, so that events go out in subscription order.
  sortRows(rows);
  for (const probeRow& row : rows) line(env, rowLine(row));
  // Nodes that failed are rows of the report, not an error of the command.
  return base::Ok();
}

// Tries every profile and does not stop at the first that works. The winner's engine is closed
// too, so the caller has to start the profile again.
base::Result<core::Profile> fastest(const base::Context& ctx,
                                    const std::vector<core::Profile>& ordered,
                                    const Runner& runner) {
  core::EngineOptions eo{.SocksPort = kTrialPort, .LogLevel = "none"};
  std::optional<probeRow> best;
  for (const core::Profile& p : ordered) {
    auto engine = runner.start(p, eo);
    if (!engine) continue;
    probe::Result r = runner.check(ctx, kTrialPort, "", kTrialCheck);
    (*engine)->Close();
    if (!r.OK()) continue;
    // Strictly less: of two equal times the profile earlier in the order wins, which is where the
    // order of the hints counts.
    if (!best || r.TTFB < best->Result.TTFB) best = probeRow{p, r};
  }
  if (!best) return base::Fail(base::Error::New("ни одно подключение не ответило"));
  return best->Profile;
}

// A name outranks the automatic choice, and the last profile matters only when neither is given.
base::Result<core::Profile> pick(const base::Context& ctx,
                                 const std::vector<core::Profile>& profiles, std::string_view name,
                                 bool automatic, std::string_view lastProfile,
                                 const Runner& runner) {
  if (!name.empty()) {
    std::string want = base::ToLower(name);
    for (const core::Profile& p : profiles) {
      // The first match in list order wins, by any part of the name in any case: "германия (FAST)"
      // finds "🇩🇪 Германия (fast)".
      if (base::ToLower(p.Name).find(want) != std::string::npos) return p;
    }
    return base::Fail(base::Errorf("подключение с именем {} не найдено", base::Quote(name)));
  }
  if (!automatic) {
    if (!lastProfile.empty()) {
      for (const core::Profile& p : profiles) {
        // Compared exactly, as cmdRun saves the full name. A profile that has since left the list
        // falls through to the first one.
        if (p.Name == lastProfile) return p;
      }
    }
    // front() of an empty vector is undefined, so the empty list has to end here.
    if (profiles.empty()) return base::Fail(base::Error::New("ни одно подключение не ответило"));
    return profiles.front();
  }
  // The list's own order stands when the state does not load or statistics are off; hints are then
  // not asked for.
  std::vector<core::Profile> ordered = profiles;
  if (auto st = freshState(); st && !st->TelemetryOff) {
    auto rep = detectedReporter(*st, ctx);
    ordered = telemetry::Order(profiles, rep->Hints(ctx));
  }
  return fastest(ctx, ordered, runner);
}

base::Status cmdRun(Env& env, Args args) {
  base::FlagSet fs("run");
  std::string name, iface, logLevel = "warning";
  int64_t socks = 10808;
  bool automatic = false;
  fs.String(&name, "name", "имя подключения (часть названия)");
  fs.Int64(&socks, "socks", "локальный порт SOCKS5");
  fs.Bool(&automatic, "auto", "выбрать самое быстрое рабочее подключение");
  fs.String(&iface, "interface", "отправлять трафик к ноде через этот интерфейс (мимо чужого VPN)");
  fs.String(&logLevel, "log", "уровень логов ядра");
  RETURN_IF_ERROR(parseFlags(env, fs, args));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::ScopedCancel end(cancel);
  ASSIGN_OR_RETURN(Loaded l, loadProfiles(ctx));
  const Runner& runner = env.Run();
  ASSIGN_OR_RETURN(core::Profile p,
                   pick(ctx, l.profiles, name, automatic, l.state.LastProfile, runner));

  // From the start on, a signal only asks the run to end: the instance is
  // closed on every way out.
  StopSignals signals;
  ASSIGN_OR_RETURN(std::unique_ptr<Engine> engine, runner.start(p, {.SocksPort = socks,
                                                                    .LogLevel = logLevel,
                                                                    .UseProfileRouting = true,
                                                                    .Iface = iface}));
  probe::Result r = runner.check(ctx, socks, "", kRunCheck);
  if (!r.OK()) {
    return base::Fail(base::Errorf("подключение {} не работает: {}", base::Quote(p.Name),
                                   probe::shortErr(r.Err)));
  }
  // Saved only after the check has passed, so a dead node does not replace the last profile that
  // worked.
  l.state.LastProfile = p.Name;
  (void)l.state.Save();  // the run works all the same

  line(env, fmt::format("подключено: {} ({}/{}), SOCKS5 127.0.0.1:{}, ответ {} мс", p.Name,
                        p.Protocol, p.Transport, socks, base::WholeMillis(r.TTFB)));
  line(env, "остановка: Ctrl+C");
  // Output to a pipe or file is buffered, and without the flush a reader would not see these lines
  // while Wait blocks.
  std::fflush(env.out);
  signals.Wait();
  line(env, "останавливаю ядро");
  std::fflush(env.out);
  engine->Close();
  return base::Ok();
}

}  // namespace jux::juxctl
