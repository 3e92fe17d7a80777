// juxctl, the control tool: one command per run, on the shared state file,
// on the site alone, or through the running service's local API.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/policy.h"
#include "internal/core/document.h"
#include "internal/core/profile.h"
#include "internal/doctor/doctor.h"
#include "internal/netinfo/netinfo.h"
#include "internal/probe/probe.h"
#include "internal/state/state.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/flags.h"
#include "lib/base/json.h"

namespace jux::juxctl {

using Args = std::span<const std::string>;

// A running engine instance; closed once, at the latest when it goes.
class Engine {
 public:
  explicit Engine(std::function<void()> close) : close_(std::move(close)) {}
  ~Engine() { Close(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  void Close() {
    if (auto c = std::exchange(close_, nullptr)) c();
  }

 private:
  std::function<void()> close_;
};

// The proxy engine and the test as probe and run drive them: core::Start
// and the probe package, or a test's stand-ins.
struct Runner {
  std::function<base::Result<std::unique_ptr<Engine>>(const core::Profile&,
                                                      const core::EngineOptions&)>
      start;
  std::function<probe::Result(const base::Context&, int64_t socksPort, std::string_view url,
                              base::Duration limit)>
      check;
  std::function<base::Result<std::string>(const base::Context&, int64_t socksPort,
                                          base::Duration limit)>
      exitIP;
};
const Runner& realRunner();

// Where a run reads and writes; the program uses the process's own streams,
// tests their own.
struct Env {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::FILE* in = stdin;
  base::Clock* clock = nullptr;    // the system clock when null
  const Runner* runner = nullptr;  // the real engine when null
  base::Clock& Clock() const;
  const Runner& Run() const { return runner ? *runner : realRunner(); }
};

// One line of the command's output.
void line(Env& env, std::string_view s);

// The program: the command word and its arguments (argv without the program's
// name); gives the exit code.
int Main(Env& env, Args args);

// The usage text, written as it stands.
extern const std::string_view kUsage;

// Parses a command's flags. A flag that does not parse, or "-h", ends the run
// at once with the flag set's own output: the returned error carries the
// exit code (2, or 0 for help) and is never printed after "ошибка:".
base::Status parseFlags(Env& env, base::FlagSet& fs, Args args);
// The exit code a parseFlags error asks for, if err is one.
std::optional<int> exitCodeOf(const base::Error& err);

// A repeatable text flag: each value trimmed and appended in order.
void multiFlag(base::FlagSet& fs, std::vector<std::string>* values, std::string_view name,
               std::string_view usage);

// A profile name of more than 26 characters as its first 25 and "…".
std::string displayName(std::string_view name);

// ---- on the state file and the site ----

api::Client client(const state::State& st, std::string_view site);

struct Loaded {
  state::State state;
  std::vector<core::Profile> profiles;
};
base::Result<Loaded> loadProfiles(const base::Context& ctx);

// The telemetry reporter of one run: signed in when the state holds a
// token and a hardware id can be had; on unless the user turned it off.
std::unique_ptr<telemetry::Reporter> reporter(const state::State& st);
// The reporter with this network's facts: a new one knows none, and its
// detection (which has a limit of its own) is awaited.
std::unique_ptr<telemetry::Reporter> detectedReporter(const state::State& st,
                                                      const base::Context& ctx);

// The lines net prints for the network's facts, and for the site's hint (none
// when the site gave none).
std::string networkLines(const netinfo::Info& net);
std::string hintLines(const std::optional<api::Hints>& hints);

base::Status cmdLogin(Env& env, Args args);
base::Status cmdServers(Env& env, Args args);
base::Status cmdList(Env& env, Args args);
base::Status cmdNet(Env& env, Args args);
base::Status cmdTelemetry(Env& env, Args args);

// ---- probe and run ----

struct probeRow {
  core::Profile Profile;
  probe::Result Result;
};

struct ProbeOptions {
  std::string target;  // empty: the default check page
  int64_t socks = 12080;
  bool exitIP = false;
  std::string iface;
};

// Each profile in turn on the one port, each instance closed before the next
// starts; once ctx has ended the rest get its error without a start.
std::vector<probeRow> probeAll(const base::Context& ctx, const std::vector<core::Profile>& profiles,
                               const ProbeOptions& o, const Runner& runner);
// Working rows first, each group by TTFB, ties in the given order.
void sortRows(std::vector<probeRow>& rows);
std::string rowLine(const probeRow& row);

// The profile to run: by part of its name, by the fastest trial (automatic),
// else the last one run, else the first.
base::Result<core::Profile> pick(const base::Context& ctx,
                                 const std::vector<core::Profile>& profiles, std::string_view name,
                                 bool automatic, std::string_view lastProfile,
                                 const Runner& runner);
// The trials of the automatic choice, in the order given.
base::Result<core::Profile> fastest(const base::Context& ctx,
                                    const std::vector<core::Profile>& ordered,
                                    const Runner& runner);

base::Status cmdProbe(Env& env, Args args);
base::Status cmdRun(Env& env, Args args);

// ---- through the service ----

// Token files in the order they are tried.
std::vector<std::string> tokenFiles();
base::Result<std::string> uiToken();

// The tool's client of the local API.
struct Service {
  std::string base;
  std::string token;

  // Sends the call (body as JSON text when given) and hands a 200 reply's
  // body to decode; gives the status code (0 when no reply came) and the
  // error.
  struct Reply {
    int status = 0;
    base::Error err;
  };
  Reply call(std::string_view method, std::string_view route, const std::string* body,
             const std::function<base::Status(std::string_view)>& decode,
             base::Duration limit) const;

  // The service's checks, announced on out first (they take up to a minute).
  base::Result<doctor::Report> doctor(std::FILE* out) const;
  // One repair of the report of that epoch.
  struct FixReply;
  FixReply fix(const std::string& action, uint64_t epoch) const;
};

// The answer to a repair.
struct fixResult {
  bool Fixed = false;
  std::optional<base::Json> Skipped;  // true, or a text saying why
  std::string Error;
  std::optional<doctor::Report> Report;
  template <class F>
  void Fields(F& f) {
    f.Record("fixResult")
        .Opt("fixed", Fixed)
        .Opt("skipped", Skipped)
        .Opt("error", Error)
        .Opt("report", Report);
  }
};
// The text of a skip: "служба пропустила действие" for true, a text as it
// is, else empty.
std::string skippedText(const fixResult& r);

struct Service::FixReply {
  fixResult result;
  int status = 0;
  base::Error err;
};

// The split rules as the service holds them; all four keys always sent.
struct SplitRecord {
  bool Enabled = false;
  std::vector<std::string> Domains;
  std::vector<std::string> CIDRs;
  bool RussiaDirect = false;
  template <class F>
  void Fields(F& f) {
    f.Record("SplitRecord")
        .Put("enabled", Enabled)
        .Put("domains", Domains)
        .Put("cidrs", CIDRs)
        .Put("russiaDirect", RussiaDirect);
  }
};

// The keys of the service's status reply that the tool shows.
struct StatusSubscription {
  std::string Title;
  std::string Announce;
  std::string Expire;
  int64_t Used = 0;
  int64_t Total = 0;
  template <class F>
  void Fields(F& f) {
    f.Record("StatusSubscription")
        .Opt("title", Title)
        .Opt("announce", Announce)
        .Opt("expire", Expire)
        .Opt("used", Used)
        .Opt("total", Total);
  }
};

struct StatusRecord {
  bool Connected = false;
  std::string Profile, Protocol, Transport, Since;
  bool KillSwitch = false;
  bool LoggedIn = false;
  std::string Device, Version, Network, Conflict, State, Reason, Detail;
  bool Resuming = false;
  std::optional<StatusSubscription> Subscription;
  template <class F>
  void Fields(F& f) {
    f.Record("StatusRecord")
        .Opt("connected", Connected)
        .Opt("profile", Profile)
        .Opt("protocol", Protocol)
        .Opt("transport", Transport)
        .Opt("since", Since)
        .Opt("killSwitch", KillSwitch)
        .Opt("loggedIn", LoggedIn)
        .Opt("device", Device)
        .Opt("version", Version)
        .Opt("network", Network)
        .Opt("conflict", Conflict)
        .Opt("state", State)
        .Opt("reason", Reason)
        .Opt("detail", Detail)
        .Opt("resuming", Resuming)
        .Opt("subscription", Subscription);
  }
};

extern const std::string_view kStartAdvice;  // "net start JUX (от администратора)"

// "%d МБ" below 1 GiB, "%.1f ГБ" from it on.
std::string formatBytes(int64_t bytes);
// The state line of the status ("подключено", "жду сеть, подключусь сам", …).
std::string statusText(const StatusRecord& st);
// The lines cmdStatus prints for a status reply at now.
std::string statusLines(const StatusRecord& st, base::Time now);

base::Status cmdStatus(Env& env, Args args);
base::Status cmdSplit(Env& env, Args args);
base::Status cmdDoctor(Env& env, Args args);

// One line per finding, names in one column; then the summary.
void printReport(std::FILE* out, const doctor::Report& report);
// The repair dialogue over the failed findings that have an action; the
// questions read lines of in unless yes.
base::Status fixAll(Env& env, const Service& svc, bool yes, doctor::Report report);
// The question on env.out; a line of env.in that says yes ("y", "yes", "д",
// "да", in any case). Anything else, the end of the input included, is no.
bool ask(Env& env, std::string_view question);

// Each entry of list that equals value ignoring case removed.
std::vector<std::string> without(const std::vector<std::string>& list, std::string_view value);

}  // namespace jux::juxctl
