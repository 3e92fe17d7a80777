/*
 * Directs the process's crash report into a file and reads the end of that file back. The two
 * functions share only the path and the file itself.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/bugreport/bugreport.h"
#include "lib/base/crash.h"
#include "lib/base/text.h"

namespace jux::bugreport {

namespace {
constexpr off_t kCrashTail = 65536;
}

base::Status WatchCrashes(const std::string& path) {
  // With O_APPEND each write lands at the current end, so a file cut in the meantime gets no gap.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open " + path));
  base::Status s = base::SetCrashOutput(fd);
  ::close(fd);
  if (!s) return base::Fail(base::Errorf("bugreport: вывод падений в {}", path).Wrap(s.error()));
  return base::Ok();
}

std::string PendingCrash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    off_t from = st.st_size > kCrashTail ? st.st_size - kCrashTail : 0;
    if (lseek(fd, from, SEEK_SET) == from) {
      char buf[16384];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          // A read error discards the part already read, so the caller gets nothing rather than a
          // fragment.
          out.clear();
          break;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
        if (out.size() >= size_t(kCrashTail)) break;  // grew while read
      }
    }
  }
  ::close(fd);
  // If the file grew, the last 16 KiB read can overshoot the limit; the oldest bytes go.
  if (out.size() > size_t(kCrashTail)) out.erase(0, out.size() - size_t(kCrashTail));
  return std::string(base::TrimSpace(out));
}

}  // namespace jux::bugreport
