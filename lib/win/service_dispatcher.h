// The service side of the service manager: whether this process was started
// by it, and StartServiceCtrlDispatcherW for one service whose handler gets
// the control requests and reports the service's state (RegisterService-
// CtrlHandlerExW, SetServiceStatus). The handler's Execute runs on the
// dispatcher's task; once it returns, the dispatcher reports stopped.
//
// EmulatedServiceDispatcher serves a process that the emulated service
// manager started (JUX_WIN_SERVICE names the service): it listens on the
// service's control socket in the host folder, hands the controls sent there
// to the handler and records each status in the host's database. Any other
// process is started by no service manager, unless a test says otherwise;
// tests then send it controls and read the states the handler reported.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/win/service_manager.h"

namespace win {

// One control request and the status last reported, for interrogate.
struct ChangeRequest {
  uint32_t cmd = 0;
  ServiceStatus currentStatus;
};

// What the handler reads requests from and reports through.
class ServiceControls {
 public:
  virtual ~ServiceControls() = default;
  // The next request; none once the dispatcher has no more.
  virtual std::optional<ChangeRequest> Next() = 0;
  virtual void Report(const ServiceStatus& status) = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // (service-specific exit code flag, exit code).
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                            ServiceControls& controls) = 0;
};

class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;
  // Whether the service manager started this process; an error when that
  // cannot be told.
  virtual uint32_t IsService(bool* is) = 0;
  // Blocks until the handler has returned and stopped was reported.
  virtual uint32_t Run(const std::string& name, ServiceHandler& handler) = 0;
  // The process is leaving without a stop request: the handler's requests
  // end, so that Run returns. Once called, it holds for good.
  virtual void EndRequests() = 0;
};

// Safe for use from several tasks.
class EmulatedServiceDispatcher : public ServiceDispatcher {
 public:
  uint32_t IsService(bool* is) override;
  uint32_t Run(const std::string& name, ServiceHandler& handler) override;
  void EndRequests() override;

  // Seeding.
  void SetService(bool is);
  void FailIsService(uint32_t code);
  void FailRun(uint32_t code);
  // Queues a control for the running handler.
  void Control(uint32_t cmd);

  // Inspection: every state reported, in order (with the wait hints).
  std::vector<ServiceStatus> Reports();
  // Waits until some report satisfies pred.
  void WaitReport(const std::function<bool(const ServiceStatus&)>& pred);
  std::string Name();

 private:
  class Controls;
  // A control, and the connection that sent it (-1 for a test's own),
  // answered once the handler takes it.
  struct Request {
    uint32_t cmd = 0;
    int fd = -1;
  };
  // Run for a process the emulated service manager started.
  uint32_t runOnHost(const std::string& name, ServiceHandler& handler);
  void accept(int listener, int wake);

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool service_ = false;
  uint32_t isFault_ = kNoError, runFault_ = kNoError;
  std::string name_;
  std::deque<Request> queue_;
  bool ended_ = false;
  std::vector<ServiceStatus> reports_;
  EmulatedServiceManager* scm_ = nullptr;  // the host's database while runOnHost runs
};

ServiceDispatcher& SystemServiceDispatcher();
EmulatedServiceDispatcher& EmulatedHostServiceDispatcher();

}  // namespace win
