// The connection engine: the one state machine that decides whether the
// tunnel is up. One loop task owns every state change; the public operations
// post command records to it (most wait for its answer) or drop events into a
// small merged slot that it drains. The engine opens nothing itself: choosing,
// opening, verifying, diagnosing, releasing the kill switch and logging all go
// through the callbacks of Deps, which the service program fills.
//
//   offline -> preparing -> racing -> connecting -> connected <-> degraded
//   connected/degraded -> switching -> connected    (hot switch)
//   any -> recovering -> (repair in place | teardown + attempt)
//   any -> offline                                  (failure, stop, detach)
//
// Snapshot may be called from any task at any time. Callbacks marked "under
// the engine's lock" below must not call the engine; a debug build asserts it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "internal/apiserver/timing.h"
#include "internal/core/profile.h"
#include "lib/base/chan.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace jux::engine {

using State = std::string;
inline constexpr std::string_view Offline = "offline";
inline constexpr std::string_view Preparing = "preparing";
inline constexpr std::string_view Racing = "racing";
inline constexpr std::string_view Connecting = "connecting";
inline constexpr std::string_view Connected = "connected";
inline constexpr std::string_view Degraded = "degraded";
inline constexpr std::string_view Switching = "switching";
inline constexpr std::string_view Recovering = "recovering";

// A tunnel carries traffic, healthy or not.
inline bool IsUp(std::string_view s) { return s == Connected || s == Degraded; }

// Why the engine is offline (or, with NoNetwork, recovering); empty while an
// attempt runs and while up. Any other text is what Diagnose returned.
using Reason = std::string;
inline constexpr std::string_view Stopped = "stopped";
inline constexpr std::string_view SystemConflict = "system_conflict";
inline constexpr std::string_view AuthRequired = "auth_required";
inline constexpr std::string_view NoSubscription = "no_subscription";
inline constexpr std::string_view NodeUnreachable = "node_unreachable";
inline constexpr std::string_view TunnelFailed = "tunnel_failed";
inline constexpr std::string_view PQUnavailable = "pq_unavailable";
inline constexpr std::string_view NoNetwork = "no_network";

// "нужен вход": what the service program's profile loading returns when the
// user is not signed in.
extern const base::Error ErrNeedLogin;
// The transport's post-quantum failure, the very same value.
extern const base::Error& ErrPQ;

struct Snapshot {
  engine::State State{Offline};
  engine::Reason Reason;
  std::string Detail;
  core::Profile Profile;  // the current path; empty when offline
  base::Time Since{};     // when the current path was established; zero offline
  std::string Conflict;   // another tunnel interface that is up, asked at most once a second
  base::Time Changed{};   // the last state write
  uint64_t Epoch = 0;     // raised by every state write
  bool Resuming = false;  // offline, wanted, and the reason is resumable
  int PQFails = 0;        // post-quantum failures in a row
};

// What the service program's session offers. The engine asks for Switcher and
// Rebuilder at each use (dynamic_cast) and copes without them.
class Session {
 public:
  virtual ~Session() = default;
  // Ends the path, its tunnel and its kill switch.
  virtual base::Error Close() = 0;
  // Called under the engine's lock (on attach): must not call the engine.
  virtual core::Profile Profile() = 0;
};
class Switcher {
 public:
  virtual ~Switcher() = default;
  // Moves the running tunnel to p without taking the adapter or the kill
  // switch down; given the session's own profile it rebuilds the same path.
  virtual base::Error Switch(const base::Context& ctx, const core::Profile& p) = 0;
};
class Rebuilder {
 public:
  virtual ~Rebuilder() = default;
  // Ends the path but leaves the kill switch in place.
  virtual base::Error CloseForRebuild() = 0;
};

using Profiles = std::vector<core::Profile>;
using RepairFunc = std::function<base::Error(const base::Context&)>;

struct Deps {
  // Required. The engine always passes force false.
  std::function<base::Result<engine::Profiles>(const base::Context&, bool force)> Profiles;
  // Required. A path proven to work, for "" (automatic), a name,
  // "country:XX" or "own:N".
  std::function<base::Result<core::Profile>(const base::Context&, const engine::Profiles&,
                                            const std::string& name)>
      Choose;
  // Required. On success the engine owns the session until it closes it.
  std::function<base::Result<std::shared_ptr<Session>>(const base::Context&, const core::Profile&,
                                                       bool killSwitch)>
      Open;
  // A replacement for the current path; the current profile's name means none.
  std::function<base::Result<core::Profile>(const base::Context&, const engine::Profiles&,
                                            const core::Profile& current)>
      Alternative;
  // Under the engine's lock. Another tunnel interface that is up, or "".
  std::function<std::string()> ForeignTunnel;
  // Under the engine's lock. The current network's identity, "" for none.
  std::function<std::string()> NetFingerprint;
  // Traffic flows through the current path.
  std::function<base::Error(const base::Context&)> Verify;
  // The current path is about to be abandoned as dead.
  std::function<void(const core::Profile&)> PathDied;
  // A better reason ("" for none) and a detail for a failed automatic attempt.
  std::function<std::pair<engine::Reason, std::string>(const base::Context&, const engine::Reason&)>
      Diagnose;
  // Removes the kill switch that the last session left in place.
  std::function<base::Error()> ReleaseGuard;
  // Puts the kill switch up, recorded so that it outlives the run, for a
  // connect that wants it: right after the wish is kept and the attempt
  // found no other tunnel, before it changes anything, so that the machine
  // is guarded from then on and not only from when the path is up.
  std::function<base::Error()> HoldGuard;
  // The wanted flag flipped.
  std::function<void(bool)> WantChanged;
  // Named repairs besides those the engine handles itself.
  std::map<std::string, RepairFunc> Repairs;
  // Under the engine's lock for the state-change line. One finished line.
  std::function<void(const std::string&)> Logf;
  // How long a recovery repairs in place: 0 is 30 s, negative turns it off.
  base::Duration RecoverHold{};
  // Recoveries after a network change or a resume rebuild at once.
  bool NoHoldAfterNet = false;
  // Quiet time of a burst of network events; only (0, 2 s) counts, else 2 s.
  base::Duration SettleQuiet{};
  // The real clock when null.
  base::Clock* Clock = nullptr;
};

// What one connect or switch request itself came to, taken in the loop right
// after it and before its reply: later commands cannot change it.
struct Outcome {
  base::Error Err;
  engine::Reason Reason;  // the reason that request left, empty on success
  core::Profile Profile;  // the path it left up; empty when none
};

class Engine {
 public:
  // Starts the loop task at once. The engine lives until Stop (or its
  // destruction, which stops it).
  static std::unique_ptr<Engine> New(Deps deps);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The attempt's error (nil when the tunnel came up); the failure's reason
  // is in the snapshot by the time this returns. A context that ends first
  // gives its error, while the attempt runs on.
  base::Error Connect(const base::Context& ctx, std::string name, bool killSwitch);
  // The same, with the request's own outcome; a context that ends first
  // gives its error and no reason.
  Outcome ConnectOutcome(const base::Context& ctx, std::string name, bool killSwitch);
  // Restores the last connection after a restart; returns once queued, or at
  // once when the engine is stopping.
  void Restore(std::string name, bool killSwitch);
  base::Error Disconnect(const base::Context& ctx);
  // Records the wish and runs apply (when given) inside the loop.
  base::Error SetKillSwitch(const base::Context& ctx, bool on, std::function<base::Error()> apply);
  base::Error Attach(const base::Context& ctx, std::shared_ptr<Session> sess, bool killSwitch);
  base::Error Detach(const base::Context& ctx, std::shared_ptr<Session> sess);
  base::Error Switch(const base::Context& ctx, std::string name);
  Outcome SwitchOutcome(const base::Context& ctx, std::string name);
  base::Error SwitchExact(const base::Context& ctx, const core::Profile& p);
  base::Error Repair(const base::Context& ctx, std::string action);

  // Never block.
  void ReportHealth(bool ok, std::string detail);
  void ReportHealthFor(uint64_t epoch, bool ok, std::string detail);
  void ReportDead(uint64_t epoch, std::string detail);
  void NetworkChanged(std::string what);
  void Resumed();

  apiserver::ConnMetrics Metrics();
  void OnAttempt(std::function<void(const apiserver::ConnTiming&, bool recovery)> fn);

  // Signals stop, cancels the running attempt and waits until the loop has
  // torn down and ended. Later commands are never taken.
  void Stop();
  engine::Snapshot Snapshot();

  // For tests: blocks until the loop waits with no source ready.
  void WaitIdle();

 private:
  using Reply = std::shared_ptr<base::Chan<base::Error>>;
  // Filled by the loop before it replies; read by the caller only after the
  // reply came.
  using OutcomeSlot = std::shared_ptr<Outcome>;
  struct connectCmd {
    std::string Name;
    bool KillSwitch = false;
    Reply reply;
    bool wanted = false;
    bool auto_ = false;
    OutcomeSlot outcome;
  };
  struct restoreCmd {
    std::string Name;
    bool KillSwitch = false;
  };
  struct disconnectCmd {
    Reply reply;
  };
  struct killSwitchCmd {
    bool On = false;
    std::function<base::Error()> apply;
    Reply reply;
  };
  struct attachCmd {
    std::shared_ptr<Session> sess;
    bool killSwitch = false;
    Reply reply;
  };
  struct detachCmd {
    std::shared_ptr<Session> sess;
    Reply reply;  // none from Detach
  };
  struct switchCmd {
    std::string Name;
    std::optional<core::Profile> Profile;  // the exact target
    Reply reply;
    OutcomeSlot outcome;
  };
  struct repairCmd {
    std::string action;
    Reply reply;
  };
  struct healthCmd {
    bool ok = false;
    std::string detail;
    uint64_t epoch = 0;
    bool confirmed = false;
  };
  struct netCmd {
    bool resume = false;
    std::string what;
  };
  using command = std::variant<connectCmd, restoreCmd, disconnectCmd, killSwitchCmd, attachCmd,
                               detachCmd, switchCmd, repairCmd, healthCmd, netCmd>;

  // What the loop waits on besides the queues, shared with timer callbacks
  // so that a late timer never touches a destroyed engine.
  struct Signals {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    bool stop = false;
    uint64_t settleGen = 0, retryGen = 0;  // the armed timer's generation
    bool settleFired = false, retryFired = false;
    bool idle = false;      // the loop waits with nothing ready
    bool ended = false;     // the loop has left
    uint64_t sleepGen = 0;  // the loop's wait inside a handler
    bool sleepFired = false, sleeping = false;
    std::condition_variable idleCv;
  };
  enum class Source { Stop, Command, Settle, Wake, Retry };

  struct repairStat {
    base::Time last{};
    int failures = 0;
  };

  explicit Engine(Deps deps);

  // ---- public side ----
  base::Error post(command cmd, const base::Context& ctx);
  base::Error await(const Reply& reply, const base::Context& ctx);
  base::Error call(command cmd, const Reply& reply, const base::Context& ctx);
  Outcome callFor(command cmd, const Reply& reply, const OutcomeSlot& slot,
                  const base::Context& ctx);
  // The loop's record of what a request came to.
  void fillOutcome(const OutcomeSlot& slot, base::Error err);
  void postHealth(bool ok, std::string detail, uint64_t epoch, bool confirmed);
  void kick();
  void notifyLoop();
  void cancelAttempt();
  void checkNotLocked() const;

  // ---- the loop (loop.cpp) ----
  void loop();
  Source waitSource(std::optional<command>& cmd);
  bool readyLocked();
  void handle(command& cmd, int& n);
  // holdGuard: the attempt of a user's connect, which holds the kill switch
  // it wishes once no other tunnel refuses it.
  base::Error connect(const base::Context& ctx, connectCmd rec, bool recoveryReconnect,
                      bool holdGuard = false);
  base::Error attemptSteps(const base::Context& actx, connectCmd& rec, apiserver::Stage& stage,
                           bool holdGuard);
  void fail(const base::Context& actx, const connectCmd& rec, Reason reason, std::string detail);
  void releaseIfUnwanted(const connectCmd& rec);
  void teardownWith(std::string_view reason, std::string_view detail, bool keep);
  void teardown(std::string_view reason, std::string_view detail) {
    teardownWith(reason, detail, false);
  }
  void set(std::string_view state, std::string_view reason, std::string_view detail);
  void setWant(const connectCmd& rec);
  void storeWanted(bool v);
  std::pair<State, Reason> stateReason();
  int pqFail();
  void pqReset();
  bool resumable();
  void armRetry(int& n);
  void startRetry(base::Duration d);
  void forgetRetry();
  void onRestore(const std::string& name, bool killSwitch);
  std::pair<base::Context, std::function<void()>> startAttempt(const base::Context& ctx);
  // The service stops, or a disconnect waits for the loop: nothing new is
  // repaired or rebuilt, and an attempt begun now ends at once.
  bool ending() const;
  std::string fingerprint();  // under the write lock
  // Waits d on the clock inside a handler; false when ctx ended first.
  bool sleep(const base::Context& ctx, base::Duration d);
  static bool emptyProfile(const core::Profile& p);
  void logf(const std::string& line);
  template <typename... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    logf(fmt::format(f, std::forward<Args>(args)...));
  }

  // ---- health and switching (switch.cpp) ----
  void onHealth(const base::Context& ctx, const healthCmd& h);
  void pathDied();
  base::Error onSwitch(const base::Context& ctx, const std::string& name,
                       const std::optional<core::Profile>& exact);
  // A hot switch that the loop begins by itself (a dead path, the user's
  // switch, the doctor's switch_node): an attempt of its own, which
  // Disconnect and Stop end as they end a connect.
  base::Error switchAttempt(const base::Context& ctx, const std::string& name,
                            const std::string& why, const std::optional<core::Profile>& exact);
  // ctx is an attempt's: the caller's own, or the repair's in place.
  base::Error hotSwitch(const base::Context& ctx, const std::string& name, const std::string& why,
                        const std::optional<core::Profile>& exact);

  // ---- network change, resume, recovery and repairs (recover.cpp) ----
  std::tuple<std::vector<std::string>, bool, std::optional<healthCmd>> takeEvents();
  void joinBurst(std::vector<std::string> notes);
  void forgetBurst();
  base::Duration settleQuiet() const;
  void onSettled(const base::Context& ctx, const std::string& what);
  void onResume(const base::Context& ctx);
  bool verify(const base::Context& ctx);
  enum class InPlace { Repaired, Failed, Cancelled };
  void recoverWith(const base::Context& ctx, const std::string& why, bool allow);
  void recoverNet(const base::Context& ctx, const std::string& why) {
    recoverWith(ctx, why, !deps_.NoHoldAfterNet);
  }
  InPlace repairInPlace(const base::Context& ctx, const std::string& why);
  base::Error onRepair(const base::Context& ctx, const std::string& action);
  base::Error runRepair(const base::Context& ctx, const std::string& action);
  // Nil when the state is connected, else the snapshot's detail.
  base::Error upOrDetail();
  // Another tunnel interface that is up, as a copy reports it.
  std::string conflict();
  void noteConflict(const std::string& other);

  // Marks, for its scope, that this task runs a callback under the engine's
  // lock; such a callback must not call back into that engine. Defined beside
  // its thread-local in engine.cpp: GCC's null check under UBSan misreads an
  // access from another file once the linker has relaxed it.
  class callingOut {
   public:
    explicit callingOut(const Engine* e);
    ~callingOut();
    callingOut(const callingOut&) = delete;
    callingOut& operator=(const callingOut&) = delete;
  };

  Deps deps_;
  base::Clock& clock_;
  std::vector<base::Duration> steps_;  // the back-off steps, copied at start

  base::Chan<command> cmds_{16};
  base::Chan<char> wake_{1};
  std::shared_ptr<Signals> sig_ = std::make_shared<Signals>();

  mutable std::shared_mutex mu_;  // guards snap_, sess_ and fp_
  engine::Snapshot snap_;
  std::shared_ptr<Session> sess_;
  std::string fp_;

  // Only the loop touches these.
  connectCmd want_;
  std::map<std::string, repairStat> repairs_;
  base::Context root_;
  std::shared_ptr<base::Timer> retry_;
  std::shared_ptr<base::Timer> settle_;
  std::vector<std::string> burst_;
  std::optional<base::Time> burstStart_;

  std::atomic<bool> wanted_{false};

  static constexpr base::Duration kConflictFresh = std::chrono::seconds(1);
  std::mutex askMu_;       // held while the system is asked for a conflict
  std::mutex conflictMu_;  // guards the last answer
  std::string conflict_;
  std::optional<base::Time> conflictAt_;

  std::mutex attemptMu_;  // guards attempt_
  std::function<void()> attempt_;
  // Disconnects signalled (their attempt cancelled) that the loop has not
  // yet handled; one that never reached the queue takes itself back.
  std::atomic<int> disconnecting_{0};
  // Restores behind the kill switch queued and not yet taken: the start
  // raised the switch for them, and a stop before the loop takes one keeps it.
  std::atomic<int> guardedRestores_{0};

  std::mutex evMu_;  // guards the event slot
  std::vector<std::string> evNet_;
  bool evResume_ = false;
  std::optional<healthCmd> evHealth_;

  // The stop signal: Stop cancels it; diagnoses and hot switches end with it.
  base::Context stopCtx_;
  base::CancelFunc stopCancel_;
  std::once_flag stopOnce_;
  std::mutex joinMu_;

  apiserver::Meter meter_;
  std::thread loop_;
};

}  // namespace jux::engine
