// The service control manager's calls the system makes: connect to the local
// manager, open a service by name, query its status, close the handles.
// EmulatedServiceManager keeps the installed services and their states in
// memory; tests seed and inspect them. Service names match without regard to
// ASCII case, as on Windows.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lib/win/win_errors.h"

namespace win {

using ScHandle = uint64_t;
constexpr ScHandle kInvalidScHandle = 0;

// Access rights.
constexpr uint32_t kScManagerConnect = 0x0001;
constexpr uint32_t kServiceQueryStatus = 0x0004;
constexpr uint32_t kServiceStart = 0x0010;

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

// SERVICE_STATUS, with the fields the system reads.
struct ServiceStatus {
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t currentState = 0;
  uint32_t win32ExitCode = 0;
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
};

// Safe for use from several tasks.
class EmulatedServiceManager : public ServiceManager {
 public:
  uint32_t OpenSCManager(uint32_t access, ScHandle* out) override;
  uint32_t OpenService(ScHandle manager, const std::string& name, uint32_t access,
                       ScHandle* out) override;
  uint32_t QueryServiceStatus(ScHandle service, ServiceStatus* status) override;
  uint32_t CloseServiceHandle(ScHandle handle) override;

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
  int OpenHandles();

 private:
  struct Open {
    bool manager = false;
    std::string service;  // lower-cased name
    uint32_t access = 0;
  };
  std::mutex mu_;                           // guards everything below
  std::map<std::string, uint32_t> states_;  // lower-cased name -> state
  std::set<std::string> denied_;
  uint32_t connectFault_ = kNoError;
  std::map<ScHandle, Open> open_;
  ScHandle next_ = 0x200;
};

ServiceManager& SystemServiceManager();
EmulatedServiceManager& EmulatedHostServiceManager();

}  // namespace win
