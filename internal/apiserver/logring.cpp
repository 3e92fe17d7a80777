/*
 * Log bytes go in through Write, which joins them to the unfinished tail, cuts the text at line
 * feeds and queues the stamped lines. Lines copies the end of that queue, and the route handler
 * sends the copy as JSON. Both methods hold one mutex, so a reader sees the queue only between
 * writes.
 */
#include "internal/apiserver/logring.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "lib/base/url.h"

namespace jux::apiserver {
namespace {

std::string stamp(base::Time t) {
  auto ns = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -1 ns
  // gives secs 0 and rem -1, corrected here to -1 and 999'999'999.
  if (rem < 0) {
    secs--;
    rem += 1'000'000'000;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03} ", tm.tm_hour, tm.tm_min, tm.tm_sec, rem / 1'000'000);
}

// Go's strconv.Atoi: an optional sign and decimal digits, nothing else.
int atoiOr0(std::string_view s) {
  bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  // from_chars takes a minus but no plus, so the plus is cut by hand; without this check "+-5"
  // would read as -5.
  if (s.empty() || (plus && s.starts_with('-'))) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "5x" stops at the x and is refused; a number too big for int64_t sets ec and also gives 0.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  // Beyond int the count means "all lines" either way.
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? 0 : static_cast<int>(v);
}

constexpr int kDefaultLines = 300;

}  // namespace

LogRing::LogRing(size_t max, base::Clock* clock)
    : clock_(clock ? *clock : base::RealClock()), max_(max) {}

size_t LogRing::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  part_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = part_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(part_.data() + start, nl - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    lines_.push_back(stamp(clock_.Now()).append(line));
  }
  // Only now may part_ change, since the line views point into it. start is just past the last
  // line feed, so the unfinished tail stays.
  part_.erase(0, start);
  while (lines_.size() > max_) lines_.pop_front();
  return bytes.size();
}

std::vector<std::string> LogRing::Lines(int n) {
  std::lock_guard lk(mu_);
  size_t from = 0;
  // Of 500 lines, n = 2 starts at 498. Without the n > 0 test, 0 would start at the end and copy
  // nothing.
  if (n > 0 && static_cast<size_t>(n) < lines_.size()) from = lines_.size() - n;
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

void RegisterLogs(netio::ServeMux& mux, TokenFunc token, LogRing& ring) {
  mux.Handle("/api/logs", Guard(std::move(token), [&ring](netio::ResponseWriter& w,
                                                          const netio::ServerRequest& r) {
               int n = atoiOr0(base::ParseQuery(r.raw_query).Get("n"));
               if (n < 1) n = kDefaultLines;
               std::vector<std::string> lines = ring.Lines(n);
               WriteJSON(w, 200, Obj{{"lines", lines.empty() ? base::Json() : jsonOf(lines)}});
             }));
}

}  // namespace jux::apiserver
