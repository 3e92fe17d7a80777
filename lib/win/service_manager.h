// The service control manager's calls the system makes: connect to the local
// manager; open, create, configure, start, control and delete a service;
// query its status and configuration; close the handles. The dispatcher side
// (StartServiceCtrlDispatcher, the control handler, SetServiceStatus) is
// ServiceDispatcher.
//
// EmulatedServiceManager keeps the installed services, their states and
// configurations either in memory, where starting a service only records the
// start and sets it running, or in the database of a host folder:
//
//   <host>/services/services.json   every service, rewritten whole and atomically
//   <host>/services/services.lock   held around each read-modify-write
//   <host>/services/<name>.sock     a running service's control socket
//
// which every process opening the manager of that host shares. There
// StartService runs the registered command line as a detached process (the
// host's drives map its path) with the host's variables and the service's
// name in JUX_WIN_SERVICE; its dispatcher listens on the control socket, takes
// the controls sent there and records each status it reports. A service whose
// process has died reads stopped. Failure actions are recorded, never acted
// on. Tests seed and inspect either kind. Service names match without regard
// to ASCII case.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/win/win_errors.h"

namespace win {

using ScHandle = uint64_t;
constexpr ScHandle kInvalidScHandle = 0;

// Access rights.
constexpr uint32_t kScManagerConnect = 0x0001;
constexpr uint32_t kServiceQueryStatus = 0x0004;
constexpr uint32_t kServiceStart = 0x0010;
constexpr uint32_t kScManagerCreateService = 0x0002;
constexpr uint32_t kServiceQueryConfig = 0x0001;
constexpr uint32_t kServiceChangeConfig = 0x0002;
constexpr uint32_t kServiceStop = 0x0020;
constexpr uint32_t kServiceInterrogate = 0x0080;
constexpr uint32_t kDelete = 0x00010000;
constexpr uint32_t kServiceAllAccess = 0xF01FF;

// Start types and error control.
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceDemandStart = 3;
constexpr uint32_t kServiceErrorNormal = 1;

// Controls.
constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceControlInterrogate = 4;
constexpr uint32_t kServiceControlShutdown = 5;

// Controls a running service accepts.
constexpr uint32_t kServiceAcceptStop = 0x1;
constexpr uint32_t kServiceAcceptShutdown = 0x4;

// SC_ACTION_TYPE.
constexpr uint32_t kScActionNone = 0;
constexpr uint32_t kScActionRestart = 1;

// SERVICE_STATUS.dwCurrentState.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceContinuePending = 5;
constexpr uint32_t kServicePausePending = 6;
constexpr uint32_t kServicePaused = 7;

constexpr uint32_t kServiceWin32OwnProcess = 0x10;

constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
constexpr uint32_t kErrorServiceExists = 1073;
constexpr uint32_t kErrorServiceRequestTimeout = 1053;
constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
constexpr uint32_t kErrorProcessAborted = 1067;
constexpr uint32_t kErrorFileCorrupt = 1392;

// Set in the environment of a process the emulated service manager started:
// the service's name.
inline constexpr const char* kServiceNameVariable = "JUX_WIN_SERVICE";
// The control socket of a service of the host folder. Over it the manager
// sends one control (4 bytes) per connection and the service answers with
// its status (5 × 4 bytes, the fields of ServiceStatus in order) once its
// handler has taken the control.
std::string ServiceControlSocket(const std::string& hostDir, const std::string& name);
// Writes all of buf, or reads exactly size bytes, on a stream socket; false
// on a failure, a time-out or the end.
bool SendFull(int fd, const void* buf, size_t size);
bool ReceiveFull(int fd, void* buf, size_t size);

// SERVICE_STATUS, with the fields the system reads.
struct ServiceStatus {
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t currentState = 0;
  uint32_t win32ExitCode = 0;
  uint32_t controlsAccepted = 0;
  uint32_t waitHint = 0;  // ms
  bool operator==(const ServiceStatus&) const = default;
  template <class F>
  void Fields(F& f) {
    f.Record("ServiceStatus")
        .Put("type", serviceType)
        .Put("state", currentState)
        .Opt("exitCode", win32ExitCode)
        .Opt("accepted", controlsAccepted)
        .Opt("waitHint", waitHint);
  }
};

// QUERY_SERVICE_CONFIG; CreateService takes the same fields. An empty
// account is LocalSystem.
struct ServiceConfig {
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t startType = kServiceDemandStart;
  uint32_t errorControl = kServiceErrorNormal;
  std::string binaryPathName;
  std::string loadOrderGroup;
  std::vector<std::string> dependencies;
  std::string serviceStartName;
  std::string displayName;
  bool operator==(const ServiceConfig&) const = default;
  template <class F>
  void Fields(F& f) {
    f.Record("ServiceConfig")
        .Put("type", serviceType)
        .Put("start", startType)
        .Put("errorControl", errorControl)
        .Put("binaryPath", binaryPathName)
        .Opt("loadOrderGroup", loadOrderGroup)
        .Opt("dependencies", dependencies)
        .Opt("account", serviceStartName)
        .Opt("displayName", displayName);
  }
};

// SC_ACTION and SERVICE_FAILURE_ACTIONS.
struct ScAction {
  uint32_t type = kScActionNone;
  uint32_t delayMs = 0;
  bool operator==(const ScAction&) const = default;
  template <class F>
  void Fields(F& f) {
    f.Record("ScAction").Put("type", type).Put("delayMs", delayMs);
  }
};
struct FailureActions {
  uint32_t resetPeriodSeconds = 0;
  std::vector<ScAction> actions;
  bool operator==(const FailureActions&) const = default;
  template <class F>
  void Fields(F& f) {
    f.Record("FailureActions").Opt("resetSeconds", resetPeriodSeconds).Opt("actions", actions);
  }
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The local machine's active database (OpenSCManagerW with no names).
  virtual uint32_t OpenSCManager(uint32_t access, ScHandle* out) = 0;
  // A missing service gives kErrorServiceDoesNotExist.
  virtual uint32_t OpenService(ScHandle manager, const std::string& name, uint32_t access,
                               ScHandle* out) = 0;
  // Needs kServiceQueryStatus.
  virtual uint32_t QueryServiceStatus(ScHandle service, ServiceStatus* status) = 0;
  virtual uint32_t CloseServiceHandle(ScHandle handle) = 0;
  // An existing name gives kErrorServiceExists. Needs kScManagerCreateService.
  virtual uint32_t CreateService(ScHandle manager, const std::string& name,
                                 const ServiceConfig& config, uint32_t access, ScHandle* out) = 0;
  // ChangeServiceConfigW with every other field left as it is
  // (SERVICE_NO_CHANGE, null texts).
  virtual uint32_t ChangeServiceConfigPath(ScHandle service, const std::string& binaryPath) = 0;
  // ChangeServiceConfig2W, SERVICE_CONFIG_DESCRIPTION.
  virtual uint32_t ChangeServiceDescription(ScHandle service, const std::string& text) = 0;
  // ChangeServiceConfig2W, SERVICE_CONFIG_FAILURE_ACTIONS.
  virtual uint32_t ChangeServiceFailureActions(ScHandle service, const FailureActions& fa) = 0;
  virtual uint32_t QueryServiceConfig(ScHandle service, ServiceConfig* out) = 0;
  // A running service gives kErrorServiceAlreadyRunning.
  virtual uint32_t StartService(ScHandle service) = 0;
  // Stop or interrogate; a stopped service gives kErrorServiceNotActive.
  virtual uint32_t ControlService(ScHandle service, uint32_t control, ServiceStatus* status) = 0;
  // Marks it for deletion; it goes once stopped and its handles are closed.
  virtual uint32_t DeleteService(ScHandle service) = 0;
};

// One installed service as the database keeps it.
struct ServiceRecord {
  std::string name;  // as created
  ServiceConfig config;
  std::string description;
  FailureActions failures;
  ServiceStatus status;  // the last one reported
  bool deleting = false;
  int starts = 0;
  std::vector<uint32_t> controls;
  // The running process (its id and start time, so that a reused id is not
  // taken for it) and whether its dispatcher is up.
  uint32_t pid = 0;
  uint64_t pidStart = 0;
  bool dispatcher = false;
  template <class F>
  void Fields(F& f) {
    f.Record("ServiceRecord")
        .Put("name", name)
        .Put("config", config)
        .Opt("description", description)
        .Put("failureActions", failures)
        .Put("status", status)
        .Opt("deleting", deleting)
        .Opt("starts", starts)
        .Opt("controls", controls)
        .Opt("pid", pid)
        .Opt("pidStart", pidStart)
        .Opt("dispatcher", dispatcher);
  }
};

// Safe for use from several tasks, and from several processes for one host
// folder.
class EmulatedServiceManager : public ServiceManager {
 public:
  // In memory.
  EmulatedServiceManager();
  // The database of the host folder hostDir.
  explicit EmulatedServiceManager(std::string hostDir);
  // The database of the host folder that hostDir names at each call.
  explicit EmulatedServiceManager(std::function<std::string()> hostDir);

  uint32_t OpenSCManager(uint32_t access, ScHandle* out) override;
  uint32_t OpenService(ScHandle manager, const std::string& name, uint32_t access,
                       ScHandle* out) override;
  uint32_t QueryServiceStatus(ScHandle service, ServiceStatus* status) override;
  uint32_t CloseServiceHandle(ScHandle handle) override;
  uint32_t CreateService(ScHandle manager, const std::string& name, const ServiceConfig& config,
                         uint32_t access, ScHandle* out) override;
  uint32_t ChangeServiceConfigPath(ScHandle service, const std::string& binaryPath) override;
  uint32_t ChangeServiceDescription(ScHandle service, const std::string& text) override;
  uint32_t ChangeServiceFailureActions(ScHandle service, const FailureActions& fa) override;
  uint32_t QueryServiceConfig(ScHandle service, ServiceConfig* out) override;
  uint32_t StartService(ScHandle service) override;
  uint32_t ControlService(ScHandle service, uint32_t control, ServiceStatus* status) override;
  uint32_t DeleteService(ScHandle service) override;

  // The service's side, for the dispatcher of a process this manager
  // started: its control socket is up in process pid; a status it reports.
  uint32_t ServiceConnected(const std::string& name, uint32_t pid);
  uint32_t ServiceReported(const std::string& name, const ServiceStatus& status);

  // Called, without the lock, when a service is sent a control, instead of
  // the control socket; it may change the state (a stop that takes a while,
  // one that never comes). In memory without it, stop moves a running
  // service to stopped at once.
  void OnControl(std::function<void(const std::string& name, uint32_t control)> fn);
  // StartService of this service fails with code (kNoError stops it).
  void FailStart(const std::string& name, uint32_t code);
  // Seeding: installs the service, or changes its state.
  void SetState(const std::string& name, uint32_t state);
  void Remove(const std::string& name);
  // OpenService of this service fails with kErrorAccessDenied.
  void Deny(const std::string& name);
  // Every OpenSCManager fails with code (kNoError stops it).
  void FailConnect(uint32_t code);
  void Clear();

  // Inspection: the state of an installed service, nothing for a missing one.
  std::optional<uint32_t> State(const std::string& name);
  std::optional<ServiceConfig> Config(const std::string& name);
  std::string Description(const std::string& name);
  FailureActions Failures(const std::string& name);
  int Starts(const std::string& name);
  std::vector<uint32_t> Controls(const std::string& name);
  // The process of a running service; 0 for none.
  uint32_t Pid(const std::string& name);
  int OpenHandles();

 private:
  using Database = std::map<std::string, ServiceRecord>;  // by lower-cased name
  struct Open {
    bool manager = false;
    std::string service;  // lower-cased name
    uint32_t access = 0;
  };
  // Runs fn over the database under the lock (and, on a host folder, the
  // lock file), writing back what fn changed. A database that does not read
  // gives kErrorFileCorrupt and is left as it is.
  uint32_t withDatabase(const std::function<uint32_t(Database&)>& fn);
  // A service marked for deletion goes once stopped and no handle of this
  // process is left open on it.
  void reap(Database& db, const std::string& key);
  // The service a handle with right opens.
  uint32_t lookup(Database& db, ScHandle h, uint32_t right, std::string* key);
  // Starts the registered command line; the process goes into r.
  uint32_t launch(const std::string& host, ServiceRecord& r);
  uint32_t awaitDispatcher(const std::string& key);
  uint32_t sendControl(const std::string& dir, const std::string& key, uint32_t control,
                       ServiceStatus* status);
  std::string dir();

  std::function<std::string()> hostDir_;  // none in memory
  std::mutex mu_;                          // guards everything below
  Database memory_;
  std::map<std::string, uint32_t> startFaults_;
  std::function<void(const std::string&, uint32_t)> onControl_;
  std::set<std::string> denied_;
  uint32_t connectFault_ = kNoError;
  std::map<ScHandle, Open> open_;
  ScHandle next_ = 0x200;
};

// The manager of the emulated host: the database of HostDir().
ServiceManager& SystemServiceManager();
EmulatedServiceManager& EmulatedHostServiceManager();

}  // namespace win
