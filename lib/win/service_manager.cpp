/*
 * Emulates a service control manager by running each call as one read-modify-write of a map of
 * service records. Calls go through withDatabase, which holds the mutex and, on a host folder, a
 * lock file while a callback works on the map. Handles live only in this object and are turned
 * into a lower-cased key and checked for rights by lookup. Starting a service launches its process
 * under the lock, then polls the database until that process announces its dispatcher. Controls
 * are delivered with the lock released, because the receiver may need the database to report its
 * status.
 */
#include "lib/win/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/base/json.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/win/cgroup_lock.h"
#include "lib/win/filesystem.h"
#include "lib/win/host.h"
#include "lib/win/launch.h"

namespace win {

namespace {

namespace fs = std::filesystem;

// StartService applies this separately to the end of an earlier process and to the new dispatcher,
// so one call can wait 30 s for each.
constexpr auto kStartWait = std::chrono::seconds(30);    // for the dispatcher to come up
// Set as both the send and the receive time-out of the control socket.
constexpr auto kControlWait = std::chrono::seconds(30);  // for a control to be taken

// The root object of services.json. FromJSON fills it and ToJSON writes it, so a name changed in
// Fields changes the file format in both directions.
struct DatabaseFile {
  std::map<std::string, ServiceRecord> services;
  template <class F>
  void Fields(F& f) {
    f.Record("ServiceDatabase").Put("services", services);
  }
};

std::string servicesDir(const std::string& host) { return host + "/services"; }

// The start time of a process in clock ticks since boot (field 22 of its
// stat line), 0 when there is no such process or it is a zombie.
uint64_t processStart(uint32_t pid) {
  // Pid 0 means no process in a ServiceRecord, so it is answered without touching /proc.
  if (pid == 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold spaces and
  // parentheses. Only the text after the last one splits reliably: for "42 (a b) c) S 1" it begins
  // at "S", which is field 3.
  size_t paren = line.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(line.substr(paren + 1));
  std::string field;
  // The count starts at 3 because the first two fields were cut off with the name. A missing or
  // short line runs out of fields and falls through to 0.
  for (int i = 3; i <= 22 && rest >> field; i++) {
    if (i == 3 && field == "Z") return 0;
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

// Both values must match: if 5000 was recorded and the pid now belongs to a process started at
// 9000, the service is dead. A zero pidStart never counts as alive, or it would match the 0 that
// processStart gives for a missing process.
bool alive(const ServiceRecord& r) {
  return r.pid != 0 && r.pidStart != 0 && processStart(r.pid) == r.pidStart;
}

// A service whose process is gone reads stopped; one that never reported
// its stop ended abnormally.
void settle(ServiceRecord& r) {
  // A record without a pid is left alone, so a state seeded by SetState stays as it was set.
  if (r.pid == 0 || alive(r)) return;
  // A service that did report its stop keeps the exit code it gave; only the process fields are
  // cleared.
  if (r.status.currentState != kServiceStopped) {
    r.status = ServiceStatus{};
    r.status.currentState = kServiceStopped;
    r.status.win32ExitCode = kErrorProcessAborted;
  }
  r.pid = 0;
  r.pidStart = 0;
  r.dispatcher = false;
}

// Writes a sibling file, syncs it and renames it over path, so a reader finds either the old
// contents or the new, never a part. The sync comes before the rename so that the name does not
// point at data still unwritten after a crash. The temporary name is fixed, so writers of one path
// must exclude each other; withDatabase does so with its lock file.
base::Status writeFileAtomic(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "open " + tmp));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept now because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(base::FromErrno(e, "write " + tmp));
    }
    // A write may take only part of the data; the loop goes on from where it ended.
    off += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::FromErrno(e, "sync " + tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::FromErrno(e, "rename " + tmp));
  }
  return base::Ok();
}

// What a service's process gets: the host's variables and a plain PATH,
// never the machine network unless the caller runs in a namespace that says
// otherwise.
std::vector<std::string> serviceEnvironment(const std::string& host, const std::string& name) {
  std::vector<std::string> env = {"JUX_WIN_HOST=" + host,
                                  std::string(kServiceNameVariable) + "=" + name,
                                  "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  // A variable that is set but empty counts as unset and gives "memory".
  const char* net = std::getenv("JUX_WIN_NET");
  env.push_back(std::string("JUX_WIN_NET=") + (net && *net ? net : "memory"));
  // Passed on from this process only when they have a value; an unset or empty one is left out of
  // the list.
  for (const char* k : {"ProgramData", "JUX_STATE_DIR", kCgroupAccountVariable, "TZ", "LANG"}) {
    if (const char* v = std::getenv(k); v && *v) env.push_back(std::string(k) + "=" + v);
  }
  return env;
}

}  // namespace

// Lower-casing gives every spelling one path: host "/h" and name "MySvc" give
// "/h/services/mysvc.sock". The manager can therefore pass its key and still reach the same socket
// as a caller with the original spelling.
std::string ServiceControlSocket(const std::string& hostDir, const std::string& name) {
  return servicesDir(hostDir) + "/" + base::ToLowerASCII(name) + ".sock";
}

bool SendFull(int fd, const void* buf, size_t size) {
  const char* p = static_cast<const char*>(buf);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into a failed send; without it SIGPIPE would by default end
    // the whole process.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

bool ReceiveFull(int fd, void* buf, size_t size) {
  char* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the peer's orderly close. It leaves errno untouched, which sendControl relies on to
    // tell a close from a time-out.
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

EmulatedServiceManager::EmulatedServiceManager() = default;

// Whether hostDir_ holds a function is what selects a host folder over memory, so a fixed folder
// is wrapped in one that returns it.
EmulatedServiceManager::EmulatedServiceManager(std::string hostDir)
    : hostDir_([d = std::move(hostDir)] { return d; }) {}

EmulatedServiceManager::EmulatedServiceManager(std::function<std::string()> hostDir)
    : hostDir_(std::move(hostDir)) {}

std::string EmulatedServiceManager::dir() { return hostDir_ ? hostDir_() : ""; }

// fn runs with mu_ held, and mu_ is not recursive: fn must not call withDatabase or any method
// that locks mu_, but may use open_, next_ and the other guarded fields directly. References into
// the map are valid only inside fn, since a host folder's map is read afresh for each call.
uint32_t EmulatedServiceManager::withDatabase(const std::function<uint32_t(Database&)>& fn) {
  std::lock_guard lock(mu_);
  // Memory records are neither settled nor swept for deletion here, so the methods that can
  // complete a deletion call reap themselves.
  if (!hostDir_) return fn(memory_);
  std::string folder = servicesDir(hostDir_());
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The lock is on a file of its own because services.json is replaced by rename, and a lock on it
  // would stay with the old file. O_CLOEXEC matters too: launch runs under this lock, and a
  // service inheriting the descriptor would keep it locked.
  int lockFd = ::open((folder + "/services.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return errno == EACCES ? kErrorAccessDenied : kErrorFileNotFound;
  while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::string path = folder + "/services.json";
  uint32_t code = kNoError;
  std::string before;
  DatabaseFile db;
  {
    std::ifstream f(path, std::ios::binary);
    if (f) before.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // A missing or empty file is an empty database, which is how a new host folder begins.
  if (!before.empty()) {
    auto j = base::ParseJSON(before);
    base::Status s = j ? base::FromJSON(*j, db) : base::Fail(j.error());
    if (!s) {
      base::Logf("база служб {} не читается: {}", path, s.error());
      // With this code set, fn does not run and nothing is written, so the unreadable file is
      // kept.
      code = kErrorFileCorrupt;
    }
  }
  if (code == kNoError) {
    // Dead processes are settled first, because only a stopped service can be reaped: one marked
    // for deletion whose process died goes in this same pass.
    for (auto& [key, r] : db.services) settle(r);
    for (auto it = db.services.begin(); it != db.services.end();) {
      // The iterator moves on before reap may erase the entry it stood on.
      std::string key = (it++)->first;
      reap(db.services, key);
    }
    // Changes are written back even when fn returns an error. StartService depends on this to
    // record a failed launch.
    code = fn(db.services);
    auto j = base::ToJSON(db);
    // If encoding fails, after equals before and the file is left alone.
    std::string after = j ? base::EncodeJSON(*j, {.indent = 2}) + "\n" : before;
    // Calls that only read usually produce the same text and so cost no write.
    if (after != before) {
      if (auto s = writeFileAtomic(path, after); !s) {
        base::Logf("база служб {} не записана: {}", path, s.error());
        // An error from fn is kept; a failed write replaces only a success.
        if (code == kNoError) code = kErrorAccessDenied;
      }
    }
  }
  ::close(lockFd);  // releases the lock
  return code;
}

uint32_t EmulatedServiceManager::OpenSCManager(uint32_t access, ScHandle* out) {
  if (out == nullptr) return kErrorInvalidParameter;
  *out = kInvalidScHandle;
  {
    // The lock is dropped at the end of this block because withDatabase takes the same mutex.
    std::lock_guard lock(mu_);
    if (connectFault_ != kNoError) return connectFault_;
  }
  // A database that does not read refuses the connection, as a broken
  // service manager would.
  if (uint32_t c = withDatabase([](Database&) { return kNoError; })) return c;
  std::lock_guard lock(mu_);
  // Handles count up from 0x200 and are not reused, so a closed one stays invalid instead of
  // naming a later object.
  ScHandle h = next_++;
  // The requested access is stored unchecked and tested when the handle is used: a manager opened
  // with 0x1 fails the 0x2 test in CreateService.
  open_[h] = {true, "", access};
  *out = h;
  return kNoError;
}

uint32_t EmulatedServiceManager::OpenService(ScHandle manager, const std::string& name,
                                             uint32_t access, ScHandle* out) {
  if (out == nullptr) return kErrorInvalidParameter;
  *out = kInvalidScHandle;
  std::string key = base::ToLowerASCII(name);
  return withDatabase([&](Database& db) {
    auto m = open_.find(manager);
    if (m == open_.end() || !m->second.manager) return kErrorInvalidHandle;
    // Existence is tested before denial, so a denied name that is not installed still reads as
    // missing.
    if (!db.count(key)) return kErrorServiceDoesNotExist;
    if (denied_.count(key)) return kErrorAccessDenied;
    ScHandle h = next_++;
    open_[h] = {false, key, access};
    *out = h;
    return kNoError;
  });
}

uint32_t EmulatedServiceManager::QueryServiceStatus(ScHandle service, ServiceStatus* status) {
  if (status == nullptr) return kErrorInvalidHandle;
  return withDatabase([&](Database& db) {
    std::string key;
    if (uint32_t c = lookup(db, service, kServiceQueryStatus, &key)) return c;
    *status = db[key].status;
    return kNoError;
  });
}

uint32_t EmulatedServiceManager::CloseServiceHandle(ScHandle handle) {
  return withDatabase([&](Database& db) {
    auto it = open_.find(handle);
    if (it == open_.end()) return kErrorInvalidHandle;
    // Copied out because erasing the entry destroys it.
    std::string key = it->second.service;
    // The handle must go before reap runs, or reap would count it as still open and keep the
    // service.
    open_.erase(it);
    // A manager handle has an empty service name and has nothing to reap.
    if (!key.empty()) reap(db, key);
    return kNoError;
  });
}

// Erases the record only if it is marked, stopped and without a service handle in open_; otherwise
// it does nothing, so it can be called after any change that might complete a deletion. It
// invalidates iterators and references to the record.
void EmulatedServiceManager::reap(Database& db, const std::string& key) {
  auto r = db.find(key);
  if (r == db.end() || !r->second.deleting) return;
  if (r->second.status.currentState != kServiceStopped) return;
  for (const auto& [h, o] : open_) {
    if (!o.manager && o.service == key) return;
  }
  db.erase(r);
}

// Success guarantees that the key is in db. Callers rely on that when they use db[key], which
// would otherwise insert an empty record.
uint32_t EmulatedServiceManager::lookup(Database& db, ScHandle h, uint32_t right,
                                        std::string* key) {
  auto it = open_.find(h);
  if (it == open_.end() || it->second.manager) return kErrorInvalidHandle;
  // All bits of right must be present, not just one: needing 0x12 with access 0x02 leaves 0x02 and
  // is denied.
  if ((it->second.access & right) != right) return kErrorAccessDenied;
  if (!db.count(it->second.service)) return kErrorServiceDoesNotExist;  // removed while open
  *key = it->second.service;
  return kNoError;
}

uint32_t EmulatedServiceManager::CreateService(ScHandle manager, const std::string& name,
                                               const ServiceConfig& config, uint32_t access,
                                               ScHandle* out) {
  if (out == nullptr || name.empty()) return kErrorInvalidParameter;
  *out = kInvalidScHandle;
  std::string key = base::ToLowerASCII(name);
  return withDatabase([&](Database& db) {
    auto m = open_.find(manager);
    if (m == open_.end() || !m->second.manager) return kErrorInvalidHandle;
    if ((m->second.access & kScManagerCreateService) == 0) return kErrorAccessDenied;
    // A service marked for deletion still holds its name, so creating it again fails until the
    // record is reaped.
    if (auto it = db.find(key); it != db.end()) {
      return it->second.deleting ? kErrorServiceMarkedForDelete : kErrorServiceExists;
    }
    ServiceRecord r{.name = name, .config = config};
    // A default status has state 0, which StartService would take for a service already running.
    r.status.currentState = kServiceStopped;
    db[key] = r;
    ScHandle h = next_++;
    open_[h] = {false, key, access};
    *out = h;
    return kNoError;
  });
}

uint32_t EmulatedServiceManager::ChangeServiceConfigPath(ScHandle service,
                                                         const std::string& binaryPath) {
  return withDatabase([&](Database& db) {
    std::string key;
    if (uint32_t c = lookup(db, service, kServiceChangeConfig, &key)) return c;
    // The path is read when a process is launched, so one already running is not affected until
    // its next start.
    db[key].config.binaryPathName = binaryPath;
    return kNoError;
  });
}

uint32_t EmulatedServiceManager::ChangeServiceDescription(ScHandle service,
                                                          const std::string& text) {
  return withDatabase([&](Database& db) {
    std::string key;
    if (uint32_t c = lookup(db, service, kServiceChangeConfig, &key)) return c;
    db[key].description = text;
    return kNoError;
  });
}

uint32_t EmulatedServiceManager::ChangeServiceFailureActions(ScHandle service,
                                                             const FailureActions& fa) {
  // Restart actions need the start right as well, as on Windows.
  uint32_t right = kServiceChangeConfig;
  // One restart action is enough to raise the need from 0x02 to 0x12, whatever its place in the
  // list.
  for (const ScAction& a : fa.actions) {
    if (a.type == kScActionRestart) right |= kServiceStart;
  }
  return withDatabase([&](Database& db) {
    std::string key;
    if (uint32_t c = lookup(db, service, right, &key)) return c;
    db[key].failures = fa;
    return kNoError;
  });
}

uint32_t EmulatedServiceManager::QueryServiceConfig(ScHandle service, ServiceConfig* out) {
  if (out == nullptr) return kErrorInvalidParameter;
  return withDatabase([&](Database& db) {
    std::string key;
    if (uint32_t c = lookup(db, service, kServiceQueryConfig, &key)) return c;
    *out = db[key].config;
    return kNoError;
  });
}

// Runs with the database locked, so the new process cannot get its ServiceConnected in before its
// pid is recorded. On failure the caller restores the record.
uint32_t EmulatedServiceManager::launch(const std::string& host, ServiceRecord& r) {
  std::vector<std::string> args = SplitCommandLine(r.config.binaryPathName);
  if (args.empty()) return kErrorFileNotFound;
  EmulatedFileSystem drives(host + "/drives");
  // A path the host's drives do not map is used as it stands.
  EmulatedLauncher launcher([&drives](const std::string& p) {
    auto h = drives.HostPath(p);
    return h ? *h : p;
  });
  ProcessStart s;
  s.application = args[0];
  s.commandLine = r.config.binaryPathName;
  s.flags = kDetachedProcess | kCreateNewProcessGroup;
  s.environment = serviceEnvironment(host, r.name);
  uint32_t pid = 0;
  if (uint32_t c = launcher.CreateProcess(s, &pid)) return c;
  r.pid = pid;
  // Read at once, so that the pid is tied to this process before the number can pass to another. A
  // zombie also gives 0 and counts as ended.
  r.pidStart = processStart(pid);
  // Gone before it could be seen: it ended at once.
  return r.pidStart == 0 ? kErrorProcessAborted : kNoError;
}

// Each round goes through withDatabase, which settles the record, so a process that died reads as
// pid 0 and ends the wait early. The sleep is outside the lock, leaving the dispatcher room to
// record itself.
uint32_t EmulatedServiceManager::awaitDispatcher(const std::string& key) {
  auto deadline = std::chrono::steady_clock::now() + kStartWait;
  for (;;) {
    bool up = false, gone = false;
    uint32_t c = withDatabase([&](Database& db) {
      auto it = db.find(key);
      if (it == db.end()) return kErrorServiceDoesNotExist;
      up = it->second.dispatcher;
      gone = it->second.pid == 0;
      return kNoError;
    });
    if (c != kNoError) return c;
    if (up) return kNoError;
    if (gone) return kErrorProcessAborted;
    if (std::chrono::steady_clock::now() >= deadline) return kErrorServiceRequestTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Loops until no earlier process remains. A round either launches the service, fails, or finds
// such a process in lingering, waits for it without the lock and tries again with every check
// repeated, since the record may have changed meanwhile.
uint32_t EmulatedServiceManager::StartService(ScHandle service) {
  std::string key, host = dir();
  uint32_t lingering = 0;
  for (;;) {
    uint32_t c = withDatabase([&](Database& db) {
      if (uint32_t c = lookup(db, service, kServiceStart, &key)) return c;
      ServiceRecord& r = db[key];
      if (r.deleting) return kErrorServiceMarkedForDelete;
      // Any state but stopped counts as running, the pending ones included.
      if (r.status.currentState != kServiceStopped) return kErrorServiceAlreadyRunning;
      // A kNoError entry is no fault, which is how FailStart is switched off again.
      if (auto f = startFaults_.find(key); f != startFaults_.end() && f->second != kNoError) {
        return f->second;
      }
      // A process that reported its stop but has not ended yet still holds
      // what the new one needs: it goes first.
      lingering = r.pid;
      if (lingering != 0) return kNoError;
      // Counted before the launch, so a launch that fails still counts, while a fault set by
      // FailStart does not.
      r.starts++;
      r.status = ServiceStatus{};
      if (!hostDir_) {
        r.status.currentState = kServiceRunning;
        return kNoError;
      }
      r.status.currentState = kServiceStartPending;
      r.dispatcher = false;
      uint32_t c = launch(host, r);
      // The failed start is stored as a stop with its error as exit code, so a later status query
      // shows why and the service can be started again.
      if (c != kNoError) {
        r.status = ServiceStatus{};
        r.status.currentState = kServiceStopped;
        r.status.win32ExitCode = c;
        r.pid = 0;
        r.pidStart = 0;
      }
      return c;
    });
    if (c != kNoError) return c;
    if (lingering == 0) break;
    // A pidfd becomes readable when its process ends, which allows waiting for a process that need
    // not be a child of this one. If it cannot be opened, the wait is skipped.
    int pidfd = int(::syscall(SYS_pidfd_open, pid_t(lingering), 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int r = ::poll(&p, 1, int(std::chrono::milliseconds(kStartWait).count()));
      ::close(pidfd);
      if (r == 0) return kErrorServiceAlreadyRunning;
    }
    // Forget it: the next round sees the process gone.
    withDatabase([&](Database& db) {
      // Another caller may have started the service during the wait; comparing the pid keeps that
      // newer process from being forgotten.
      if (auto it = db.find(key); it != db.end() && it->second.pid == lingering) {
        it->second.pid = 0;
        it->second.pidStart = 0;
        it->second.dispatcher = false;
      }
      return kNoError;
    });
  }
  if (!hostDir_) return kNoError;
  return awaitDispatcher(key);
}

// Makes one connection per control and must run without the lock, as the service may record
// statuses before it answers.
uint32_t EmulatedServiceManager::sendControl(const std::string& host, const std::string& key,
                                             uint32_t control, ServiceStatus* status) {
  std::string path = ServiceControlSocket(host, key);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well: with the 108 bytes Linux gives sun_path, 107 characters
  // pass and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return kErrorInvalidParameter;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kErrorServiceRequestTimeout;
  timeval tv{std::chrono::seconds(kControlWait).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  uint32_t code = kNoError;
  uint32_t reply[5] = {};
  // ReceiveFull leaves errno alone when the peer closes, so an old EAGAIN could otherwise be read
  // below as a time-out.
  errno = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    code = kErrorServiceNotActive;  // nobody listens: the process has gone
  } else if (!SendFull(fd, &control, sizeof control)) {
    code = kErrorServiceNotActive;
  } else if (!ReceiveFull(fd, reply, sizeof reply)) {
    code = errno == EAGAIN || errno == EWOULDBLOCK ? kErrorServiceRequestTimeout
                                                   : kErrorServiceNotActive;
  }
  ::close(fd);
  // The five words follow the field order of ServiceStatus, so reply[1] is the current state. The
  // caller's status is untouched on failure.
  if (code == kNoError && status != nullptr) {
    *status = ServiceStatus{reply[0], reply[1], reply[2], reply[3], reply[4]};
  }
  return code;
}

// Works in three steps: check and record under the lock, deliver without it, then lock again to
// fetch the status and finish a pending deletion.
uint32_t EmulatedServiceManager::ControlService(ScHandle service, uint32_t control,
                                                ServiceStatus* status) {
  std::function<void(const std::string&, uint32_t)> hook;
  std::string key, host = dir();
  uint32_t c = withDatabase([&](Database& db) {
    uint32_t right = control == kServiceControlStop ? kServiceStop : kServiceInterrogate;
    if (uint32_t c = lookup(db, service, right, &key)) return c;
    ServiceRecord& r = db[key];
    if (r.status.currentState == kServiceStopped) return kErrorServiceNotActive;
    // Copied under the lock, since OnControl may replace it, and called after release so that it
    // can use SetState and the like.
    hook = onControl_;
    if (hostDir_ && !hook) {
      // Interrogate needs no accept bit. Stop does: with controlsAccepted 0x4 the test 0x4 & 0x1
      // gives 0 and the control is refused.
      bool accepted = control == kServiceControlInterrogate ||
                      (control == kServiceControlStop &&
                       (r.status.controlsAccepted & kServiceAcceptStop)) ||
                      (control == kServiceControlShutdown &&
                       (r.status.controlsAccepted & kServiceAcceptShutdown));
      if (!r.dispatcher || !accepted) return kErrorServiceCannotAcceptCtrl;
    }
    // Recorded before delivery, so Controls lists it even if the socket then fails.
    r.controls.push_back(control);
    if (!hook && !hostDir_ && control == kServiceControlStop) {
      r.status.currentState = kServiceStopped;
    }
    return kNoError;
  });
  if (c != kNoError) return c;
  if (hook) {
    hook(key, control);
  } else if (hostDir_) {
    if (uint32_t c = sendControl(host, key, control, status)) return c;
  }
  return withDatabase([&](Database& db) {
    auto it = db.find(key);
    // After a socket delivery the reply has already filled status; the database is read for the
    // other cases, or when the service has vanished since. This comes before reap, which may erase
    // the record that it points to.
    if (status != nullptr && (hook || !hostDir_ || it == db.end())) {
      *status = it == db.end() ? ServiceStatus{.currentState = kServiceStopped}
                               : it->second.status;
    }
    reap(db, key);
    return kNoError;
  });
}

uint32_t EmulatedServiceManager::DeleteService(ScHandle service) {
  return withDatabase([&](Database& db) {
    std::string key;
    if (uint32_t c = lookup(db, service, kDelete, &key)) return c;
    ServiceRecord& r = db[key];
    if (r.deleting) return kErrorServiceMarkedForDelete;
    // There is no reap here: the handle just used is itself open on the service, so closing it is
    // the earliest point at which this manager could remove it.
    r.deleting = true;
    return kNoError;
  });
}

uint32_t EmulatedServiceManager::ServiceConnected(const std::string& name, uint32_t pid) {
  std::string key = base::ToLowerASCII(name);
  return withDatabase([&](Database& db) {
    auto it = db.find(key);
    if (it == db.end()) return kErrorServiceDoesNotExist;
    // Replaces the pid stored by launch, so the record follows the process that runs the
    // dispatcher even if it is not the one first started.
    it->second.pid = pid;
    it->second.pidStart = processStart(pid);
    it->second.dispatcher = true;
    return kNoError;
  });
}

uint32_t EmulatedServiceManager::ServiceReported(const std::string& name,
                                                 const ServiceStatus& status) {
  std::string key = base::ToLowerASCII(name);
  return withDatabase([&](Database& db) {
    auto it = db.find(key);
    if (it == db.end()) return kErrorServiceDoesNotExist;
    it->second.status = status;
    // The pid is kept, because a process that reported its stop may still be running; StartService
    // waits for it before starting another.
    if (status.currentState == kServiceStopped) it->second.dispatcher = false;
    reap(db, key);
    return kNoError;
  });
}

void EmulatedServiceManager::OnControl(std::function<void(const std::string&, uint32_t)> fn) {
  std::lock_guard lock(mu_);
  onControl_ = std::move(fn);
}

void EmulatedServiceManager::FailStart(const std::string& name, uint32_t code) {
  std::lock_guard lock(mu_);
  startFaults_[base::ToLowerASCII(name)] = code;
}

void EmulatedServiceManager::SetState(const std::string& name, uint32_t state) {
  std::string key = base::ToLowerASCII(name);
  withDatabase([&](Database& db) {
    // Inserts the record if it is missing. The name is filled in only then, so an installed
    // service keeps the spelling it was created with.
    ServiceRecord& r = db[key];
    if (r.name.empty()) r.name = name;
    r.status.currentState = state;
    return kNoError;
  });
}

void EmulatedServiceManager::Remove(const std::string& name) {
  std::string key = base::ToLowerASCII(name);
  withDatabase([&](Database& db) {
    // Ignores open handles and the deletion mark; a handle left open afterwards gets
    // kErrorServiceDoesNotExist from lookup.
    db.erase(key);
    return kNoError;
  });
}

void EmulatedServiceManager::Deny(const std::string& name) {
  std::lock_guard lock(mu_);
  denied_.insert(base::ToLowerASCII(name));
}

void EmulatedServiceManager::FailConnect(uint32_t code) {
  std::lock_guard lock(mu_);
  connectFault_ = code;
}

void EmulatedServiceManager::Clear() {
  withDatabase([&](Database& db) {
    db.clear();
    // Set directly, since withDatabase already holds mu_ and calling OnControl here would
    // deadlock. Open handles stay in open_ and still have to be closed.
    onControl_ = nullptr;
    denied_.clear();
    startFaults_.clear();
    connectFault_ = kNoError;
    return kNoError;
  });
}

// The result code is dropped, so a database that cannot be read looks like a missing service. The
// inspection calls below likewise fall back to an empty or zero value.
std::optional<uint32_t> EmulatedServiceManager::State(const std::string& name) {
  std::optional<uint32_t> out;
  withDatabase([&](Database& db) {
    if (auto it = db.find(base::ToLowerASCII(name)); it != db.end()) {
      out = it->second.status.currentState;
    }
    return kNoError;
  });
  return out;
}

std::optional<ServiceConfig> EmulatedServiceManager::Config(const std::string& name) {
  std::optional<ServiceConfig> out;
  withDatabase([&](Database& db) {
    if (auto it = db.find(base::ToLowerASCII(name)); it != db.end()) out = it->second.config;
    return kNoError;
  });
  return out;
}

std::string EmulatedServiceManager::Description(const std::string& name) {
  std::string out;
  withDatabase([&](Database& db) {
    if (auto it = db.find(base::ToLowerASCII(name)); it != db.end()) out = it->second.description;
    return kNoError;
  });
  return out;
}

FailureActions EmulatedServiceManager::Failures(const std::string& name) {
  FailureActions out;
  withDatabase([&](Database& db) {
    if (auto it = db.find(base::ToLowerASCII(name)); it != db.end()) out = it->second.failures;
    return kNoError;
  });
  return out;
}

int EmulatedServiceManager::Starts(const std::string& name) {
  int out = 0;
  withDatabase([&](Database& db) {
    if (auto it = db.find(base::ToLowerASCII(name)); it != db.end()) out = it->second.starts;
    return kNoError;
  });
  return out;
}

std::vector<uint32_t> EmulatedServiceManager::Controls(const std::string& name) {
  std::vector<uint32_t> out;
  withDatabase([&](Database& db) {
    if (auto it = db.find(base::ToLowerASCII(name)); it != db.end()) out = it->second.controls;
    return kNoError;
  });
  return out;
}

// On a host folder the record has just been settled, so a process that has died gives 0 here.
uint32_t EmulatedServiceManager::Pid(const std::string& name) {
  uint32_t out = 0;
  withDatabase([&](Database& db) {
    if (auto it = db.find(base::ToLowerASCII(name)); it != db.end()) out = it->second.pid;
    return kNoError;
  });
  return out;
}

int EmulatedServiceManager::OpenHandles() {
  std::lock_guard lock(mu_);
  // Counts manager and service handles of this object alone, not those of other processes on the
  // same host folder.
  return int(open_.size());
}

EmulatedServiceManager& EmulatedHostServiceManager() {
  // Lives for the whole process; follows the host folder the process names.
  static EmulatedServiceManager* scm =
      new EmulatedServiceManager(std::function<std::string()>(HostDir));
  return *scm;
}

// Both accessors return the same object, so a handle opened through one is valid through the
// other.
ServiceManager& SystemServiceManager() { return EmulatedHostServiceManager(); }

}  // namespace win
