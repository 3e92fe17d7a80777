/*
 * Replaces a file as a whole: the data goes to a new temporary file in the same folder, which is
 * then renamed over the target, so readers find either the old content or the new.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <openssl/rand.h>

#include "internal/state/state.h"

namespace jux::state {

namespace {

uint32_t randomU32() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v) != 1) {
    // Exclusive creation keeps a weak number safe; it only makes a clash likelier.
    v = uint32_t(::getpid()) ^ uint32_t(::time(nullptr));
  }
  return v;
}

}  // namespace

base::Status WriteAtomic(const std::string& path, std::string_view data) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  std::string base = target.filename().string();
  std::string tmp;
  int fd = -1;
  // Only a name clash is tried again, with a new number; any other error ends the loop at once.
  for (int attempt = 0; fd < 0; attempt++) {
    tmp = (dir / (base + "." + std::to_string(randomU32()) + ".tmp")).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 10000))
      return base::Fail(base::FromErrno(errno, "create " + tmp));
  }
  // Takes the error as a value, because close and unlink may overwrite errno.
  auto failClosed = [&](int e, std::string_view op) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::FromErrno(e, std::string(op) + " " + tmp));
  };
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failClosed(errno, "write");
    // A write may take only part of the data, so the loop goes on from there.
    off += size_t(n);
  }
  if (::fchmod(fd, 0600) != 0) return failClosed(errno, "chmod");
  // On disk before the rename, so that a crash cannot leave an empty file in
  // the target's place.
  if (::fsync(fd) != 0) return failClosed(errno, "sync");
  // Does not use failClosed, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::FromErrno(e, "close " + tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::FromErrno(e, "rename " + tmp + " " + path));
  }
  return base::Ok();
}

}  // namespace jux::state
