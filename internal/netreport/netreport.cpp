/*
 * Queues connection reports in memory, mirrors them to a JSON file and sends them in batches
 * through a function the caller supplies. Flush copies the queue under the lock, sends without it,
 * then takes the lock again and removes just the copied events, matched by sequence number. SendTo
 * builds such a function from the site client, and WithTiming fills in an event's class, timings
 * and resource use. Until SetFile has named a file, the queue lives in memory only.
 */
#include "internal/netreport/netreport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/account/account.h"
#include "internal/api/policy.h"
#include "internal/netreport/reason/reason.h"
#include "internal/state/state.h"
#include "lib/base/timefmt.h"
#include "lib/win/iphelper_tables.h"
#include "lib/win/processes.h"

namespace jux::netreport {

const base::Error ErrNotAccepted = base::Error::New("netreport: сайт не принимает отчёты");

namespace {

// When the package started, which is when the process started: the base of
// the processor share.
const base::Duration kStarted = base::RealClock().Monotonic();

}  // namespace

Reporter Default;

// The clock is not owned and must outlive the reporter.
Reporter::Reporter(base::Clock* clock) : clock_(clock ? clock : &base::RealClock()) {}

void Reporter::SetFile(const std::string& path) {
  // Held across the read as well: file_ is set first, and an Add let in before the read ended
  // would save its own queue over the events still to be loaded.
  std::lock_guard lock(mu_);
  file_ = path;
  std::ifstream in(path, std::ios::binary);
  std::deque<queued> fromFile;
  if (in) {
    std::stringstream buf;
    buf << in.rdbuf();
    // Keeps every event that decodes; a damaged one costs only itself.
    if (auto j = base::ParseJSON(buf.str()); j && j->is_array()) {
      for (const base::Json& item : *j) {
        Event e;
        // The 0 is a placeholder; the events get their real numbers below, under the same lock.
        if (base::FromJSON(item, e)) fromFile.push_back({0, std::move(e)});
      }
    }
  }
  // The file's events come first: they are older than anything queued in
  // this run. They get numbers of their own, so that a send in flight still
  // removes exactly its events.
  for (queued& q : fromFile) q.seq = nextSeq_++;
  // Numbers no longer rise along the queue after this. With 1 and 2 queued and two events in the
  // file, the order becomes 3, 4, 1, 2.
  for (queued& q : queue_) fromFile.push_back(std::move(q));
  queue_ = std::move(fromFile);
  trimLocked();
}

void Reporter::Add(Event e) {
  if (e.At.empty()) e.At = base::FormatRFC3339(clock().Now());
  std::lock_guard lock(mu_);
  queue_.push_back({nextSeq_++, std::move(e)});
  trimLocked();
  saveLocked();
}

void Reporter::Flush(const base::Context& ctx, const Sender& send) {
  std::vector<Event> batch;
  std::vector<uint64_t> sentSeqs;
  {
    std::lock_guard lock(mu_);
    trimLocked();
    if (queue_.empty() || clock().Now() < pauseEnd_) return;
    for (const queued& q : queue_) {
      batch.push_back(q.event);
      sentSeqs.push_back(q.seq);
    }
  }
  // The binary search below needs rising numbers, and SetFile may have put higher ones in front.
  std::sort(sentSeqs.begin(), sentSeqs.end());
  base::Status sent = send(ctx, batch);
  std::lock_guard lock(mu_);
  if (!sent) {
    // Only this refusal starts the pause; after another failure the next Flush tries again.
    if (base::Is(sent.error(), ErrNotAccepted)) pauseEnd_ = clock().Now() + kPause;
    return;
  }
  // A trim meanwhile may have dropped some of the batch already; whatever
  // was added since stays.
  std::erase_if(queue_, [&](const queued& q) {
    return std::binary_search(sentSeqs.begin(), sentSeqs.end(), q.seq);
  });
  saveLocked();
}

std::vector<Event> Reporter::Events() {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const queued& q : queue_) out.push_back(q.event);
  return out;
}

// The caller holds mu_. Expired events go first, so the size limit costs fresh ones only if too
// many remain: with 203 left, the three at the front are dropped.
void Reporter::trimLocked() {
  base::Time oldest = clock().Now() - kMaxAge;
  std::erase_if(queue_, [&](const queued& q) {
    auto at = base::ParseRFC3339(q.event.At);
    return at && *at < oldest;  // an unreadable time never ages out
  });
  while (queue_.size() > kMaxEvents) queue_.pop_front();
}

void Reporter::saveLocked() {
  if (file_.empty()) return;
  // An empty queue is written as null. SetFile loads events only from an array, so this reads back
  // as no events.
  base::Json list = nullptr;
  if (!queue_.empty()) {
    list = base::Json::array();
    for (const queued& q : queue_) {
      auto j = base::ToJSON(q.event);
      // One event that cannot be encoded gives up the whole save and leaves the file as it was.
      if (!j) return;
      list.push_back(std::move(*j));
    }
  }
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(file_).parent_path();
  // The owner-only rights are set just for a folder created here; an existing one keeps its own.
  // Errors are ignored at this point, since the write below fails by itself if the folder is not
  // there.
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  // Failures leave the queue in memory; the next save tries again.
  (void)state::WriteThroughTmp(file_, base::EncodeJSON(list), 0600);
}

Sender SendTo(api::Client client, std::string token, std::string hwid) {
  // The client and both strings are moved into the function, so it can be kept after SendTo has
  // returned.
  return [client = std::move(client), token = std::move(token), hwid = std::move(hwid)](
             const base::Context& ctx, const std::vector<Event>& events) -> base::Status {
    base::Json list = base::Json::array();
    for (const Event& e : events) {
      auto j = base::ToJSON(e);
      if (!j) return base::Fail(j.error());
      list.push_back(std::move(*j));
    }
    base::Status st = api::NetReport(client, ctx, token, hwid, list);
    // Flush recognises ErrNotAccepted alone as the reason to pause, so the site's "not found" has
    // to be translated here.
    if (!st && base::Is(st.error(), api::ErrNotFound)) return base::Fail(ErrNotAccepted);
    return st;
  };
}

Event WithTiming(bool ok, base::Duration prep, base::Duration race, base::Duration open,
                 base::Duration total, std::string_view reasonCode, bool recovery, Event e) {
  if (recovery) {
    e.Class = ok ? "recover" : "recover_fail";
  } else {
    e.Class = ok ? "connect" : "connect_fail";
  }
  if (!ok && e.Reason.empty()) e.Reason = reason::For(reasonCode, base::Error());
  e.Ms = base::WholeMillis(total);
  e.PrepMs = base::WholeMillis(prep);
  e.RaceMs = base::WholeMillis(race);
  e.OpenMs = base::WholeMillis(open);
  std::tie(e.MemMB, e.CPUPct) = Resources();
  return e;
}

// The product is taken in 128 bits, as 1000 times a nanosecond count would overflow 64 bits after
// about 106 days of processor time. For 1 s of 3 s the quotient is 333 with a remainder below
// half, which gives 33.3.
double cpuPercent(base::Duration cpu, base::Duration wall) {
  if (wall <= base::Duration::zero()) return 0;
  // round(1000 × cpu / wall) in integers, so that halves are exact.
  __int128 num = __int128(1000) * cpu.count();
  __int128 den = wall.count();
  __int128 q = num / den;
  __int128 r = num % den;
  // Division truncates towards zero and the remainder takes the sign of num, so the half test
  // needs its absolute value; the step after it then moves away from zero. With cpu 1 and wall
  // 2000, the quotient 0 and remainder 1000 round up to 0.1.
  if (r < 0) r = -r;
  if (2 * r >= den) q += num < 0 ? -1 : 1;
  return double(int64_t(q)) / 10;
}

std::pair<int64_t, double> Resources() {
  win::Processes& procs = win::SystemProcesses();
  win::Handle self = win::GetCurrentProcess();
  int64_t mem = 0;
  win::ProcessMemoryCounters counters;
  // The shift turns bytes into whole MiB and drops the rest: 157286400 bytes give 150.
  if (procs.GetProcessMemoryInfo(self, &counters) == win::kNoError)
    mem = int64_t(counters.PrivateUsage >> 20);
  double cpu = 0;
  win::ProcessTimes times;
  if (procs.GetProcessTimes(self, &times) == win::kNoError) {
    // 100 ns units.
    base::Duration used((times.Kernel + times.User) * 100);
    // Kernel and user time cover all threads, so a process that keeps two processors busy shows
    // 200, not 100.
    cpu = cpuPercent(used, base::RealClock().Monotonic() - kStarted);
  }
  return {mem, cpu};
}

std::string Proto(const core::Profile& p) {
  std::string m = account::MethodOf(p);
  // Only "reality" gets a suffix, as in "reality-grpc"; for other methods the transport does not
  // show in the label.
  if (m == "reality" && !p.Transport.empty()) return "reality-" + p.Transport;
  return m;
}

std::string ScoutClass(bool open) { return open ? "scout_open" : "scout_quiet"; }

}  // namespace jux::netreport
