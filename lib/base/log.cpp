/*
 * Stamps, filters and writes log lines, then hands each one without its stamp to an optional hook.
 * All settings live in one Logger, and LogLine and the setters share its mutex, so a change takes
 * effect between whole lines. The filter and the hook both run under that mutex and must not call
 * back into this logger.
 */
#include "lib/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace base {
namespace {

struct Logger {
  std::mutex mu;  // guards everything below
  FILE* out = nullptr;
  // Set only for a file opened by SetOutputFile, so a stream passed in by a caller is not closed
  // here.
  FILE* owned = nullptr;
  std::function<bool(std::string_view)> filter;
  std::function<void(std::string_view)> writer;
  logging::Prefix prefix =
      std::getenv("JOURNAL_STREAM") != nullptr ? logging::Prefix::kNone : logging::Prefix::kMicros;
};

Logger& L() {
  // The object is not destroyed at exit, so static destructors can still log.
  static Logger* l = new Logger();
  return *l;
}

struct Stamp {
  std::tm tm;
  long micros;
};

Stamp now() {
  auto t = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(t);
  Stamp s{};
  localtime_r(&secs, &s.tm);
  // The remainder is the part below one second: 1.250007 s gives 250007.
  s.micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() %
      1000000);
  return s;
}

}  // namespace

void LogLine(std::string_view line) {
  // Only one line break is removed, so "a" and "a\n" log alike.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Logger& l = L();
  Stamp s = now();
  std::lock_guard lk(l.mu);
  if (l.filter && !l.filter(line)) return;
  std::string out;
  if (l.prefix == logging::Prefix::kMicros) {
    out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", s.tm.tm_year + 1900,
                      s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec,
                      s.micros);
  } else if (l.prefix == logging::Prefix::kSeconds) {
    out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", s.tm.tm_year + 1900,
                      s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  }
  // Length of the prefix: 27 bytes with microseconds, 20 with seconds, 0 without; the hook's view
  // starts here.
  size_t stamp = out.size();
  out.append(line);
  out.push_back('\n');
  FILE* f = l.out ? l.out : stderr;
  std::fwrite(out.data(), 1, out.size(), f);
  std::fflush(f);
  if (l.writer) l.writer(std::string_view(out).substr(stamp));
}

namespace logging {

void SetOutput(FILE* f) {
  Logger& l = L();
  std::lock_guard lk(l.mu);
  if (l.owned && l.owned != f) {
    std::fclose(l.owned);
    l.owned = nullptr;
  }
  l.out = f;
}

Status SetOutputFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(FromErrno(errno, "open " + path));
  FILE* f = ::fdopen(fd, "a");
  if (!f) {
    // close() may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return Fail(FromErrno(e, "open " + path));
  }
  // SetOutput takes the non-recursive mutex itself, so it must finish before the guard below. It
  // also needs owned to still hold the previous file in order to close it.
  SetOutput(f);
  std::lock_guard lk(L().mu);
  L().owned = f;
  return Ok();
}

void SetFilter(std::function<bool(std::string_view)> filter) {
  std::lock_guard lk(L().mu);
  L().filter = std::move(filter);
}

void SetWriter(std::function<void(std::string_view)> writer) {
  std::lock_guard lk(L().mu);
  L().writer = std::move(writer);
}

void SetPrefix(Prefix p) {
  std::lock_guard lk(L().mu);
  L().prefix = p;
}

void SetJournalMode(bool on) { SetPrefix(on ? Prefix::kNone : Prefix::kMicros); }

}  // namespace logging
}  // namespace base
