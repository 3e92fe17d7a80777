// Network hints, the cached Dr.Web answers, and the repair of what other
// tunnelling programs left in the network configuration.
#include "cmd/juxd/hints.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "cmd/juxd/daemon.h"
#include "cmd/juxd/doctor.h"
#include "internal/netrepair/netrepair.h"
#include "internal/pathpolicy/pathpolicy.h"
#include "internal/trust/trust.h"
#include "lib/base/chan.h"
#include "lib/base/log.h"
#include "lib/base/task.h"
#include "lib/base/text.h"
#include "lib/win/module.h"
#include "lib/win/processes.h"

namespace jux::juxd {

using namespace std::chrono_literals;

namespace {

// Adds advice to a connection failure when a security product on this machine is the likely cause,
// and repairs network settings that other tunnels left behind. connectHint filters by the kind of
// failure and the cached Dr.Web answer, interceptHint probes for a substituted certificate and
// falls back to withOSNetworkHint, and each gives back the error it received when it has nothing
// to add. The repair takes a snapshot, diagnoses it and hands the issues to netrepair::Fix; after
// a resume it hands over only some kinds.
constexpr char kDefaultProgramPath[] = "C:\\Program Files\\JUX\\juxd.exe";

// A context that keeps ctx's values but not its end, limited to limit.
std::pair<base::Context, base::CancelFunc> detachedFor(const base::Context& ctx,
                                                       base::Duration limit) {
  return base::WithTimeout(ctx.Detached(), limit);
}

}  // namespace

std::string ownProgramPath() {
  std::u16string path;
  if (win::SystemModule().GetModuleFileName(&path) != win::kNoError) return "";
  return win::Utf8(path);
}

std::string drWebNetworkAdvice(const std::string& product, const std::string& exePath) {
  return fmt::format("установлен {} — его сетевой фильтр может резать трафик. {}", product,
                     netrepair::DrWebExclusionAdvice(exePath));
}

base::Error drWebNetworkHint(const base::Error& err, const std::string& product,
                             const std::string& exePath) {
  return base::Extend(err, "; " + drWebNetworkAdvice(product, exePath));
}

base::Error withOSNetworkHint(const base::Context& ctx, const base::Error& err) {
  if (!err) return err;
  auto [hctx, cancel] = detachedFor(ctx, 3s);
  base::ScopedCancel done(cancel);
  auto products = netrepair::SecurityProducts(hctx);
  // A failed product query is dropped in favour of the original error, so the user still sees why
  // the connection failed.
  if (!products) return err;
  std::string product = netrepair::DrWebProduct(*products);
  if (product.empty()) return err;
  std::string exe = ownProgramPath();
  if (exe.empty()) return err;
  return drWebNetworkHint(err, product, exe);
}

base::Error interceptHint(const base::Context& ctx, const base::Error& err,
                          const std::vector<core::Profile>& candidates) {
  if (!err) return err;
  std::string product;
  {
    // The block ends this context before the fallback below, which makes its own from ctx. The two
    // limits therefore add up: a fruitless probe of 6 s and then a product query of 3 s can hold
    // the caller for about 9 s.
    auto [hctx, cancel] = detachedFor(ctx, 6s);
    base::ScopedCancel done(cancel);
    product = netrepair::FirstInterceptor(hctx, candidates, 3, trust::ObserveInterceptor);
  }
  if (product.empty()) return withOSNetworkHint(ctx, err);
  std::string exe = ownProgramPath();
  // The interceptor is already known here, so its advice is given even without the real path;
  // withOSNetworkHint drops its advice in that case.
  if (exe.empty()) exe = kDefaultProgramPath;
  base::Logf("{} подменяет сертификат соединения с сервером", product);
  return base::Extend(err, "; " + netrepair::InterceptAdvice(product, exe));
}

base::Error connectHint(const base::Context& ctx, const base::Error& err,
                        const std::vector<core::Profile>& candidates) {
  // The kind of error is tested first, so the Dr.Web answer, which may need a fresh look at the
  // system, is asked for only when no path answered.
  if (!base::Is(err, pathpolicy::ErrNoPath) || !drWebRunning()) return err;
  return interceptHint(ctx, err, candidates);
}

CachedAnswer::CachedAnswer(std::function<bool()> look, std::string onLine)
    : look_(std::move(look)), onLine_(std::move(onLine)) {}

bool CachedAnswer::Get() {
  std::lock_guard lk(mu_);
  base::Clock& clock = clock_ ? *clock_ : base::RealClock();
  base::Time now = clock.Now();
  // After a look at second 0, a call at second 60 still gets the stored value and one at second 61
  // looks again.
  if (!known_ || now - at_ > 60s) {
    // The look runs with mu_ held: callers arriving meanwhile wait and then share its result. It
    // must not call back into this object, as the mutex is not recursive.
    bool v = look_();
    // value_ still holds the previous answer here, so the test has to come before the assignment.
    // Looks giving false, true, true log the line once; a true after Reset logs it again.
    if (v && !value_ && !onLine_.empty()) base::LogLine(onLine_);
    value_ = v;
    known_ = true;
    at_ = now;
  }
  return value_;
}

void CachedAnswer::SetClock(base::Clock* clock) {
  std::lock_guard lk(mu_);
  clock_ = clock;
}

void CachedAnswer::SetLook(std::function<bool()> look) {
  std::lock_guard lk(mu_);
  look_ = std::move(look);
}

void CachedAnswer::Reset() {
  std::lock_guard lk(mu_);
  known_ = false;
  value_ = false;
  at_ = {};
}

CachedAnswer& drWebServicesAnswer() {
  static CachedAnswer* a = new CachedAnswer(  // lives for the whole process
      [] { return netrepair::DrWebRunning(); },
      "Dr.Web: сетевые службы работают — UDP-пути (AmneziaWG, Hysteria) в гонке первыми");
  return *a;
}

CachedAnswer& drWebFirewallAnswer() {
  static CachedAnswer* a =
      new CachedAnswer([] { return netrepair::DrWebFirewallRunning(); }, "");
  return *a;
}

bool drWebRunning() { return drWebServicesAnswer().Get(); }

std::string osFirewallAsk() { return drWebFirewallAnswer().Get() ? "Dr.Web" : ""; }

// ---- the network repair ----

base::Result<std::vector<netrepair::Issue>> Daemon::netIssues(const base::Context& ctx) {
  auto snap = netrepair::Take(ctx, tunName());
  if (!snap) return base::Fail(snap.error());
  return netrepair::Diagnose(*snap);
}

// What Fix reports is only logged. An error comes back just when the issues could not be read, so
// a nil result means the repair ran, not that each issue is gone.
base::Error Daemon::repairNetwork(const base::Context& ctx) {
  auto issues = netIssues(ctx);
  if (!issues) return issues.error();
  for (const std::string& line : netrepair::Fix(ctx, *issues)) {
    base::Logf("лечение сети: {}", line);
  }
  return {};
}

void Daemon::afterResume() {
  std::shared_ptr<DoctorHooks> hooks = doctorHooks;
  // The buffer of one lets the timer post without a receiver ready, and the shared pointer keeps
  // the channel alive until both the timer and the task have let go of it.
  auto woke = std::make_shared<base::Chan<bool>>(1);
  // The wait runs on the daemon's clock, the work on a task of its own.
  clock_.AfterFunc(10s, [woke] { woke->TrySend(true); });
  go([this, woke, hooks] {
    // When ending_ ends during the 10 s wait, the task stops here with neither a repair nor a call
    // of the hook.
    if (!woke->Recv(ending_)) return;
    auto [ctx, cancel] = base::WithTimeout(ending_, 60s);
    base::ScopedCancel done(cancel);
    auto issues = netIssues(ctx);
    if (!issues) {
      base::Logf("лечение сети после сна: {}", issues.error());
    } else {
      std::vector<netrepair::Issue> keep;
      for (const auto& i : *issues) {
        // Only these four kinds are repaired without the user asking; repairNetwork passes
        // everything that was diagnosed.
        if (i.Kind == netrepair::kDeadDNS || i.Kind == netrepair::kDeadNRPT ||
            i.Kind == netrepair::kDeadProxy || i.Kind == netrepair::kStaleRoute) {
          keep.push_back(i);
        }
      }
      for (const std::string& line : netrepair::Fix(ctx, keep)) {
        base::Logf("лечение сети после сна: {}", line);
      }
    }
    // Reached after a failed diagnosis as well, so the hook says that the attempt is over, not
    // that it worked.
    if (hooks && hooks->resumeRepaired) hooks->resumeRepaired();
  });
}

// ---- the two Windows checks ----

std::vector<doctor::Check> Daemon::osChecks() {
  std::vector<doctor::Check> out;
  doctor::Check leftovers{.ID = "vpn_leftovers",
                          .Name = "Следы других приложений-туннелей",
                          .Fix = "убрать",
                          .Action = "repair_network"};
  // The check holds a bare pointer to the daemon and must not run after the daemon is gone.
  leftovers.Run = [this](const base::Context& ctx) -> doctor::Outcome {
    auto issues = netIssues(ctx);
    // Being unable to look is returned as text without an error; only issues really found fill the
    // error.
    if (!issues) return {"не проверить: " + issues.error().Message(), {}};
    if (issues->empty()) return {"чисто", {}};
    std::vector<std::string> details;
    for (const auto& i : *issues) details.push_back(i.Detail);
    return {"", base::Error::New(base::Join(details, "; "))};
  };
  out.push_back(std::move(leftovers));

  doctor::Check filters{.ID = "foreign_filters",
                        .Name = "Блокировка в другом приложении-туннеле",
                        .Fix = "выключите в нём защиту при обрыве — она не пускает JUX к серверу",
                        .Action = "user"};
  filters.Run = [](const base::Context& ctx) -> doctor::Outcome {
    auto blockers = netrepair::ForeignBlockers(ctx);
    if (!blockers) return {"не проверить: " + blockers.error().Message(), {}};
    if (blockers->empty()) return {"нет", {}};
    std::vector<std::string> entries;
    for (const auto& b : *blockers) entries.push_back(fmt::format("«{}» (запретов: {})", b.Name, b.Blocks));
    return {"", base::Error::New("чужие запреты: " + base::Join(entries, ", "))};
  };
  out.push_back(std::move(filters));
  return out;
}

}  // namespace jux::juxd
