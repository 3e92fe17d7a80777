// The tail of the log that "/api/logs" and bug reports show: the last lines
// the process logged, each led by the local time it was completed. The
// service makes one (500 lines) before its first log line and hands it to
// the logger as a writer; every logging task, "/api/logs" and the bug report
// share it. It is never stored, so it shows only the current run.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiserver/server.h"
#include "lib/base/clock.h"

namespace jux::apiserver {

class LogRing {
 public:
  // On the real clock when none is given; clock must outlive the ring.
  explicit LogRing(size_t max, base::Clock* clock = nullptr);

  // Takes log bytes: every completed line (carriage returns at its end cut,
  // empty ones dropped) is stamped "hh:mm:ss.mmm " in local time at the
  // moment its line feed arrives. Reports the whole input as written.
  size_t Write(std::string_view bytes);
  // A copy of the last n lines, oldest first; all when n <= 0 or n is not
  // less than their number.
  std::vector<std::string> Lines(int n);

 private:
  base::Clock& clock_;
  const size_t max_;
  std::mutex mu_;  // guards lines_ and part_
  std::deque<std::string> lines_;
  std::string part_;  // bytes after the last line feed
};

// Installs "/api/logs" behind Guard(token): {"lines": the last n lines}, n
// from the query (missing, unreadable or below 1: 300); null when the ring
// is empty. ring must outlive the router.
void RegisterLogs(netio::ServeMux& mux, TokenFunc token, LogRing& ring);

}  // namespace jux::apiserver
