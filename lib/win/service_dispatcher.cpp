/*
 * Runs one service handler, feeding it control requests from a queue and keeping every status it
 * reports. In a process started by the emulated manager, an acceptor thread reads controls from a
 * Unix socket into the queue and statuses also go to the host's database; in a seeded process,
 * Control fills the queue directly. One mutex guards the shared state, and one condition variable
 * wakes both the handler waiting for a request and callers waiting for a report. When the handler
 * returns, a stopped status is reported before Run comes back.
 */
#include "lib/win/service_dispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/base/log.h"
#include "lib/win/host.h"

namespace win {

namespace {

// An unset variable and an empty one both mean that no manager started this process.
std::string hostService() {
  const char* v = std::getenv(kServiceNameVariable);
  return v ? v : "";
}

// Answers a control with the status the service last reported.
void answer(int fd, const ServiceStatus& s) {
  // Five 32-bit values in this machine's byte order, 20 bytes in all. Their order is the reply's
  // format, so the reading side has to change with it.
  uint32_t reply[5] = {s.serviceType, s.currentState, s.win32ExitCode, s.controlsAccepted,
                       s.waitHint};
  (void)SendFull(fd, reply, sizeof reply);
  ::close(fd);
}

}  // namespace

class EmulatedServiceDispatcher::Controls : public ServiceControls {
 public:
  explicit Controls(EmulatedServiceDispatcher& d) : d_(d) {}
  std::optional<ChangeRequest> Next() override {
    std::unique_lock lk(d_.mu_);
    d_.cv_.wait(lk, [&] { return !d_.queue_.empty() || d_.ended_; });
    // The queue is looked at before the end flag, so requests already queued are still handed out
    // after EndRequests.
    if (d_.queue_.empty()) return std::nullopt;
    ChangeRequest r;
    Request q = d_.queue_.front();
    d_.queue_.pop_front();
    r.cmd = q.cmd;
    if (!d_.reports_.empty()) r.currentStatus = d_.reports_.back();
    // The sender is answered as the handler takes the request, not once it has acted: a stop sent
    // to a running service is answered with "running" unless the handler had already reported
    // something else.
    if (q.fd >= 0) answer(q.fd, r.currentStatus);
    return r;
  }
  void Report(const ServiceStatus& status) override {
    EmulatedServiceManager* scm;
    std::string name;
    {
      std::lock_guard lk(d_.mu_);
      d_.reports_.push_back(status);
      d_.cv_.notify_all();
      scm = d_.scm_;
      name = d_.name_;
    }
    // The manager is called with the mutex released, so recording a status does not hold up the
    // queue. A failure is only logged; the report stays in memory either way.
    if (scm != nullptr) {
      if (uint32_t c = scm->ServiceReported(name, status)) {
        base::Logf("служба {}: состояние не записано: {}", name, Message(c));
      }
    }
  }

 private:
  EmulatedServiceDispatcher& d_;
};

uint32_t EmulatedServiceDispatcher::IsService(bool* is) {
  std::lock_guard lk(mu_);
  if (is == nullptr) return kErrorInvalidParameter;
  // A seeded fault comes before the real answer and leaves *is untouched.
  if (isFault_ != kNoError) return isFault_;
  *is = service_ || !hostService().empty();
  return kNoError;
}

uint32_t EmulatedServiceDispatcher::Run(const std::string& name, ServiceHandler& handler) {
  bool seeded;
  {
    std::lock_guard lk(mu_);
    if (runFault_ != kNoError) return runFault_;
    seeded = service_;
    if (!seeded && hostService().empty()) return kErrorFailedServiceControllerConnect;
    name_ = name;
  }
  // A seeded process runs the handler right here, with no socket, thread or database, even if the
  // environment names a service.
  if (!seeded) return runOnHost(name, handler);
  Controls c(*this);
  auto [specific, code] = handler.Execute({name}, c);
  ServiceStatus stopped;
  stopped.currentState = kServiceStopped;
  // Example: {false, 5} is reported as 5, {true, 5} as 1066.
  stopped.win32ExitCode = specific ? 1066 : code;  // ERROR_SERVICE_SPECIFIC_ERROR
  c.Report(stopped);
  return kNoError;
}

void EmulatedServiceDispatcher::accept(int listener, int wake) {
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is looked at before the listener, so a shutdown wins over connections still
    // waiting.
    if (p[1].revents != 0) return;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A manager that connects and says nothing does not hold the others up.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    uint32_t cmd = 0;
    // A sender that closes early or stays silent past the five seconds is dropped without an
    // answer.
    if (!ReceiveFull(fd, &cmd, sizeof cmd)) {
      ::close(fd);
      continue;
    }
    std::lock_guard lk(mu_);
    // The connection stays open in the queue; whoever takes the request out must answer it, which
    // also closes it.
    queue_.push_back({cmd, fd});
    cv_.notify_all();
  }
}

// The socket is listening and the acceptor running before the manager is told of this process, so
// a control sent right after that finds someone to take it. Shutdown goes the other way: wake the
// acceptor, join it, close the descriptors, then answer what is left.
uint32_t EmulatedServiceDispatcher::runOnHost(const std::string& name, ServiceHandler& handler) {
  std::string host = HostDir();
  EmulatedServiceManager scm(host);
  std::string path = ServiceControlSocket(host, name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison leaves room for the terminating zero that is copied with the path.
  if (path.size() >= sizeof addr.sun_path) return kErrorFailedServiceControllerConnect;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return kErrorFailedServiceControllerConnect;
  ::unlink(path.c_str());
  int wake[2] = {-1, -1};
  // The mode is narrowed between bind and listen, so nobody can connect while the socket file
  // still has its default permissions.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, 16) != 0 ||
      ::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(listener);
    ::unlink(path.c_str());
    return kErrorFailedServiceControllerConnect;
  }
  {
    std::lock_guard lk(mu_);
    // Points at a local of this function, so it is cleared again before returning.
    scm_ = &scm;
  }
  std::thread acceptor([this, listener, wake = wake[0]] { accept(listener, wake); });
  uint32_t result = scm.ServiceConnected(name, uint32_t(::getpid()));
  if (result == kNoError) {
    Controls c(*this);
    auto [specific, code] = handler.Execute({name}, c);
    ServiceStatus stopped;
    stopped.currentState = kServiceStopped;
    stopped.win32ExitCode = specific ? 1066 : code;  // ERROR_SERVICE_SPECIFIC_ERROR
    c.Report(stopped);
  } else {
    result = kErrorFailedServiceControllerConnect;
  }
  (void)!::write(wake[1], "x", 1);
  acceptor.join();
  ::close(listener);
  ::close(wake[0]);
  ::close(wake[1]);
  ::unlink(path.c_str());
  // The acceptor has been joined, so no new connection can enter the queue from here on.
  std::lock_guard lk(mu_);
  scm_ = nullptr;
  // Controls that came too late hear that the service has stopped.
  for (const Request& q : queue_) {
    if (q.fd >= 0) answer(q.fd, reports_.empty() ? ServiceStatus{} : reports_.back());
  }
  // answer has closed these descriptors, so the entries must go. Controls queued without a
  // connection stay.
  std::erase_if(queue_, [](const Request& q) { return q.fd >= 0; });
  return result;
}

void EmulatedServiceDispatcher::SetService(bool is) {
  std::lock_guard lk(mu_);
  service_ = is;
}

void EmulatedServiceDispatcher::FailIsService(uint32_t code) {
  std::lock_guard lk(mu_);
  isFault_ = code;
}

void EmulatedServiceDispatcher::FailRun(uint32_t code) {
  std::lock_guard lk(mu_);
  runFault_ = code;
}

void EmulatedServiceDispatcher::Control(uint32_t cmd) {
  std::lock_guard lk(mu_);
  queue_.push_back({cmd, -1});
  cv_.notify_all();
}

void EmulatedServiceDispatcher::EndRequests() {
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::vector<ServiceStatus> EmulatedServiceDispatcher::Reports() {
  std::lock_guard lk(mu_);
  return reports_;
}

// Looks through every report so far, so a state that has already passed still counts. pred runs
// with the mutex held and must not call back into this object; there is no time limit.
void EmulatedServiceDispatcher::WaitReport(const std::function<bool(const ServiceStatus&)>& pred) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] {
    for (const auto& r : reports_) {
      if (pred(r)) return true;
    }
    return false;
  });
}

std::string EmulatedServiceDispatcher::Name() {
  std::lock_guard lk(mu_);
  return name_;
}

EmulatedServiceDispatcher& EmulatedHostServiceDispatcher() {
  // Never destroyed, so threads still running at exit do not meet a dead mutex.
  static EmulatedServiceDispatcher* d = new EmulatedServiceDispatcher();  // lives for the process
  return *d;
}

ServiceDispatcher& SystemServiceDispatcher() { return EmulatedHostServiceDispatcher(); }

}  // namespace win
