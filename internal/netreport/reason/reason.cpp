/*
 * Reduces an error to a short failure code and remembers recent codes for failures that explain
 * nothing themselves. Classify runs a fixed series of checks on the error's chain and text, and
 * the first match decides. Note stores that result with its time in one process-wide ring, which
 * Recent tallies. For combines them: the caller's code first, then Classify, then Recent. The ring
 * and its clock are shared by all threads under one mutex, which Classify does not need.
 */
#include "internal/netreport/reason/reason.h"

#include <cerrno>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>

#include "internal/resolve/resolve.h"
#include "lib/base/context.h"
#include "lib/base/utf8.h"
#include "lib/netio/conn.h"
#include "lib/netio/socket.h"
#include "lib/netio/tls.h"

namespace jux::netreport::reason {

namespace {

// Windows socket errors reach us with the same meaning as these.
constexpr int kWSAENETUNREACH = 10051;
constexpr int kWSAECONNABORTED = 10053;
constexpr int kWSAECONNRESET = 10054;
constexpr int kWSAETIMEDOUT = 10060;
constexpr int kWSAECONNREFUSED = 10061;
constexpr int kWSAEHOSTUNREACH = 10065;

// Limits the ring by number, while kWindow limits by age what Recent counts: a burst of 65 notes
// pushes out the first even if it is seconds old.
constexpr size_t kRingSize = 64;
constexpr base::Duration kWindow = std::chrono::minutes(3);

struct note {
  base::Time at;
  std::string code;
};

struct Ring {
  std::mutex mu;  // guards everything below
  std::deque<note> notes;
  base::Clock* clock = nullptr;
  // Reads the clock pointer, so call it with mu held. It returns the clock, not a time.
  base::Clock& now() { return clock ? *clock : base::RealClock(); }
};
Ring& ring() {
  static Ring* r = new Ring();  // lives for the whole process
  return *r;
}

// Compares bytes as they are. Classify passes lower-cased text, so a piece with a capital letter
// would not match.
bool contains(const std::string& text, std::initializer_list<std::string_view> pieces) {
  for (auto p : pieces)
    if (text.find(p) != std::string::npos) return true;
  return false;
}

// Any errno along the chain equal to one of codes.
bool errnoIs(const base::Error& err, std::initializer_list<int> codes) {
  // Goes from the outermost error inwards; a detail of another type is passed over and the walk
  // goes on.
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (const std::any* d = e.Detail()) {
      if (const auto* n = std::any_cast<base::Errno>(d)) {
        for (int c : codes)
          if (n->code == c) return true;
      }
    }
  }
  return false;
}

// A code listed here settles the report whatever the error says. std::less<> lets find take a
// string_view without building a string.
const std::map<std::string, std::string, std::less<>>& engineReasons() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"no_network", "no_network"},
      {"captive_portal", "captive_portal"},
      {"auth_required", "auth_required"},
      {"no_subscription", "no_subscription"},
      {"system_conflict", "system_conflict"},
      {"stopped", "stopped"},
      {"cancelled", "cancelled"},
      {"pq_unavailable", "pq"},
  };
  return m;
}

// Codes that For returns unchanged. "pq" is not among them, so passing it as a code leads on to
// the error and the ring.
bool canonical(std::string_view code) {
  for (auto c : {"timeout", "reset", "refused", "unreachable", "dns", "tls", "http_status",
                 "no_traffic", "stall", "other"})
    if (code == c) return true;
  return false;
}

}  // namespace

bool isTimeout(const base::Error& err) {
  return base::Is(err, netio::ErrTimeout) || errnoIs(err, {ETIMEDOUT, kWSAETIMEDOUT});
}

std::string Classify(const base::Error& err) {
  if (!err || base::Is(err, base::ErrCanceled)) return "";
  // The lowering has to cover Cyrillic too, since several pieces below are Russian.
  const std::string text = base::ToLower(err.Message());
  // The order of the checks from here on is part of the result: "stalled: read timeout" is a stall
  // because that check comes before the one for time-outs.
  if (contains(text, {"квантов", "ml-kem", "mlkem"})) return "pq";
  if (errnoIs(err, {ENETUNREACH, kWSAENETUNREACH}) ||
      contains(text, {"network is unreachable", "нет интернета", "нет сети"}))
    return "no_network";
  if (contains(text, {"поток встал", "stalled", "stall after"})) return "stall";
  if (contains(text, {"трафик через него не идёт", "трафик не идёт", "сквозная проверка"}))
    return "no_traffic";
  if (contains(text, {"код ответа", "unexpected status", "status code", "bad status"}))
    return "http_status";
  // A failed lookup counts as dns even when it timed out: "lookup x: i/o timeout" stops here.
  if (base::As<netio::LookupError>(err) || base::Is(err, resolve::ErrNotFound) ||
      contains(text, {"no such host", "lookup ", "server misbehaving", "не разрешить имя"}))
    return "dns";
  // Stands before reset and timeout, so a handshake that breaks off with "tls: EOF" is reported as
  // tls.
  if (base::Is(err, netio::ErrCertificate) || base::As<netio::RecordHeaderError>(err) ||
      contains(text, {"tls", "x509", "certificate", "reality:", "reality verification",
                      "handshake failure"}))
    return "tls";
  if (errnoIs(err, {ECONNREFUSED, kWSAECONNREFUSED}) ||
      contains(text, {"connection refused", "actively refused"}))
    return "refused";
  if (errnoIs(err, {EHOSTUNREACH, kWSAEHOSTUNREACH}) ||
      contains(text, {"no route to host", "host is unreachable"}))
    return "unreachable";
  if (errnoIs(err, {ECONNRESET, EPIPE, ECONNABORTED, kWSAECONNRESET, kWSAECONNABORTED}) ||
      base::Is(err, netio::ErrEOF) || base::Is(err, netio::ErrUnexpectedEOF) ||
      base::Is(err, netio::ErrClosed) ||
      contains(text, {"connection reset", "eof", "broken pipe", "closed pipe", "use of closed",
                      "connection aborted", "forcibly closed"}))
    return "reset";
  if (base::Is(err, base::ErrDeadlineExceeded) || isTimeout(err) ||
      contains(text, {"timeout", "timed out", "deadline"}))
    return "timeout";
  return "";
}

std::string For(std::string_view code, const base::Error& err) {
  const auto& table = engineReasons();
  if (auto it = table.find(code); it != table.end()) return it->second;
  if (canonical(code)) return std::string(code);
  if (std::string c = Classify(err); !c.empty()) return c;
  // A specific but unmapped code such as "node_unreachable" also yields to the ring; it is
  // returned itself only when the ring has nothing recent.
  if (std::string c = Recent(); !c.empty()) return c;
  if (code.empty() || code == "error") return "other";
  return std::string(code);
}

void Note(const base::Error& err) {
  // Classified before locking, so the mutex is held just for the push and the trim.
  std::string code = Classify(err);
  if (code.empty()) return;
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  r.notes.push_back({r.now().Now(), std::move(code)});
  while (r.notes.size() > kRingSize) r.notes.pop_front();
}

std::string Recent() {
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  base::Time from = r.now().Now() - kWindow;
  std::map<std::string, int> counts;
  std::string best;
  int bestCount = 0;
  for (const auto& n : r.notes) {
    // Old notes are skipped, not removed. One exactly three minutes old still counts.
    if (n.at < from) continue;
    int c = ++counts[n.code];
    // With >= a code that draws level takes over: for dns, tls, tls, dns the best goes dns, tls,
    // tls, and at 2 to 2 back to dns.
    if (c >= bestCount) {
      best = n.code;
      bestCount = c;
    }
  }
  return best;
}

void SetClock(base::Clock* clock) {
  Ring& r = ring();
  std::lock_guard lock(r.mu);
  // The ring keeps the pointer without owning it, so the clock must live until the next SetClock.
  // The notes go because times from two clocks can't be compared.
  r.clock = clock;
  r.notes.clear();
}

}  // namespace jux::netreport::reason
