// The service control manager's calls the system makes: connect to the local
// manager; open, create, configure, start, control and delete a service;
// query its status and configuration; close the handles. The dispatcher side
// (StartServiceCtrlDispatcher, the control handler, SetServiceStatus) is
// ServiceDispatcher. EmulatedServiceManager keeps the installed services, their
// states and configurations in memory; tests seed and inspect them; starting a
// service records the start and sets it running, failure actions are recorded,
// never acted on. Service names match without regard to ASCII case.
#pragma once

#include <cstdint>
#include <functional>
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

// SERVICE_STATUS, with the fields the system reads.
struct ServiceStatus {
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t currentState = 0;
  uint32_t win32ExitCode = 0;
  uint32_t controlsAccepted = 0;
  uint32_t waitHint = 0;  // ms
  bool operator==(const ServiceStatus&) const = default;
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
};

// SC_ACTION and SERVICE_FAILURE_ACTIONS.
struct ScAction {
  uint32_t type = kScActionNone;
  uint32_t delayMs = 0;
  bool operator==(const ScAction&) const = default;
};
struct FailureActions {
  uint32_t resetPeriodSeconds = 0;
  std::vector<ScAction> actions;
  bool operator==(const FailureActions&) const = default;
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

// Safe for use from several tasks.
class EmulatedServiceManager : public ServiceManager {
 public:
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

  // Called, without the lock, when a service is sent a control; it may
  // change the state (a stop that takes a while, one that never comes). By
  // default stop moves a running service to stopped at once.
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
  int OpenHandles();

 private:
  struct Open {
    bool manager = false;
    std::string service;  // lower-cased name
    uint32_t access = 0;
  };
  std::mutex mu_;                           // guards everything below
  struct Record {
    ServiceConfig config;
    std::string description;
    FailureActions failures;
    int starts = 0;
    std::vector<uint32_t> controls;
    uint32_t startFault = kNoError;
    bool deleting = false;
  };
  // Runs under the lock: a service marked for deletion goes once stopped
  // and no handle is left open.
  void reapLocked(const std::string& key);
  uint32_t serviceLocked(ScHandle h, uint32_t right, std::string* key);
  std::map<std::string, uint32_t> states_;  // lower-cased name -> state
  std::map<std::string, Record> records_;   // lower-cased name -> the rest
  std::function<void(const std::string&, uint32_t)> onControl_;
  std::set<std::string> denied_;
  uint32_t connectFault_ = kNoError;
  std::map<ScHandle, Open> open_;
  ScHandle next_ = 0x200;
};

ServiceManager& SystemServiceManager();
EmulatedServiceManager& EmulatedHostServiceManager();

}  // namespace win
