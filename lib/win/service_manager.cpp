#include "lib/win/service_manager.h"

#include "lib/base/text.h"

namespace win {

uint32_t EmulatedServiceManager::OpenSCManager(uint32_t access, ScHandle* out) {
  std::lock_guard lock(mu_);
  if (out == nullptr) return kErrorInvalidParameter;
  *out = kInvalidScHandle;
  if (connectFault_ != kNoError) return connectFault_;
  ScHandle h = next_++;
  open_[h] = {true, "", access};
  *out = h;
  return kNoError;
}

uint32_t EmulatedServiceManager::OpenService(ScHandle manager, const std::string& name,
                                             uint32_t access, ScHandle* out) {
  std::lock_guard lock(mu_);
  if (out == nullptr) return kErrorInvalidParameter;
  *out = kInvalidScHandle;
  auto m = open_.find(manager);
  if (m == open_.end() || !m->second.manager) return kErrorInvalidHandle;
  std::string key = base::ToLowerASCII(name);
  if (!states_.count(key)) return kErrorServiceDoesNotExist;
  if (denied_.count(key)) return kErrorAccessDenied;
  ScHandle h = next_++;
  open_[h] = {false, key, access};
  *out = h;
  return kNoError;
}

uint32_t EmulatedServiceManager::QueryServiceStatus(ScHandle service, ServiceStatus* status) {
  std::lock_guard lock(mu_);
  auto it = open_.find(service);
  if (it == open_.end() || it->second.manager || status == nullptr) return kErrorInvalidHandle;
  if ((it->second.access & kServiceQueryStatus) == 0) return kErrorAccessDenied;
  auto s = states_.find(it->second.service);
  if (s == states_.end()) return kErrorServiceDoesNotExist;  // removed while open
  *status = ServiceStatus{};
  status->currentState = s->second;
  return kNoError;
}

uint32_t EmulatedServiceManager::CloseServiceHandle(ScHandle handle) {
  std::lock_guard lock(mu_);
  auto it = open_.find(handle);
  if (it == open_.end()) return kErrorInvalidHandle;
  std::string key = it->second.service;
  open_.erase(it);
  if (!key.empty()) reapLocked(key);
  return kNoError;
}

void EmulatedServiceManager::reapLocked(const std::string& key) {
  auto r = records_.find(key);
  if (r == records_.end() || !r->second.deleting) return;
  auto s = states_.find(key);
  if (s != states_.end() && s->second != kServiceStopped) return;
  for (const auto& [h, o] : open_) {
    if (!o.manager && o.service == key) return;
  }
  states_.erase(key);
  records_.erase(r);
}

uint32_t EmulatedServiceManager::serviceLocked(ScHandle h, uint32_t right, std::string* key) {
  auto it = open_.find(h);
  if (it == open_.end() || it->second.manager) return kErrorInvalidHandle;
  if ((it->second.access & right) != right) return kErrorAccessDenied;
  if (!states_.count(it->second.service)) return kErrorServiceDoesNotExist;
  *key = it->second.service;
  return kNoError;
}

uint32_t EmulatedServiceManager::CreateService(ScHandle manager, const std::string& name,
                                               const ServiceConfig& config, uint32_t access,
                                               ScHandle* out) {
  std::lock_guard lock(mu_);
  if (out == nullptr || name.empty()) return kErrorInvalidParameter;
  *out = kInvalidScHandle;
  auto m = open_.find(manager);
  if (m == open_.end() || !m->second.manager) return kErrorInvalidHandle;
  if ((m->second.access & kScManagerCreateService) == 0) return kErrorAccessDenied;
  std::string key = base::ToLowerASCII(name);
  if (states_.count(key)) {
    return records_[key].deleting ? kErrorServiceMarkedForDelete : kErrorServiceExists;
  }
  states_[key] = kServiceStopped;
  uint32_t fault = records_[key].startFault;  // seeded before the service came
  records_[key] = Record{.config = config, .startFault = fault};
  ScHandle h = next_++;
  open_[h] = {false, key, access};
  *out = h;
  return kNoError;
}

uint32_t EmulatedServiceManager::ChangeServiceConfigPath(ScHandle service,
                                                         const std::string& binaryPath) {
  std::lock_guard lock(mu_);
  std::string key;
  if (uint32_t c = serviceLocked(service, kServiceChangeConfig, &key)) return c;
  records_[key].config.binaryPathName = binaryPath;
  return kNoError;
}

uint32_t EmulatedServiceManager::ChangeServiceDescription(ScHandle service,
                                                          const std::string& text) {
  std::lock_guard lock(mu_);
  std::string key;
  if (uint32_t c = serviceLocked(service, kServiceChangeConfig, &key)) return c;
  records_[key].description = text;
  return kNoError;
}

uint32_t EmulatedServiceManager::ChangeServiceFailureActions(ScHandle service,
                                                             const FailureActions& fa) {
  std::lock_guard lock(mu_);
  std::string key;
  // Restart actions need the start right as well, as on Windows.
  uint32_t right = kServiceChangeConfig;
  for (const ScAction& a : fa.actions) {
    if (a.type == kScActionRestart) right |= kServiceStart;
  }
  if (uint32_t c = serviceLocked(service, right, &key)) return c;
  records_[key].failures = fa;
  return kNoError;
}

uint32_t EmulatedServiceManager::QueryServiceConfig(ScHandle service, ServiceConfig* out) {
  std::lock_guard lock(mu_);
  std::string key;
  if (out == nullptr) return kErrorInvalidParameter;
  if (uint32_t c = serviceLocked(service, kServiceQueryConfig, &key)) return c;
  *out = records_[key].config;
  return kNoError;
}

uint32_t EmulatedServiceManager::StartService(ScHandle service) {
  std::lock_guard lock(mu_);
  std::string key;
  if (uint32_t c = serviceLocked(service, kServiceStart, &key)) return c;
  Record& r = records_[key];
  if (r.deleting) return kErrorServiceMarkedForDelete;
  if (states_[key] != kServiceStopped) return kErrorServiceAlreadyRunning;
  if (r.startFault != kNoError) return r.startFault;
  r.starts++;
  states_[key] = kServiceRunning;
  return kNoError;
}

uint32_t EmulatedServiceManager::ControlService(ScHandle service, uint32_t control,
                                                ServiceStatus* status) {
  std::function<void(const std::string&, uint32_t)> hook;
  std::string key;
  {
    std::lock_guard lock(mu_);
    uint32_t right = control == kServiceControlStop ? kServiceStop : kServiceInterrogate;
    if (uint32_t c = serviceLocked(service, right, &key)) return c;
    if (states_[key] == kServiceStopped) return kErrorServiceNotActive;
    records_[key].controls.push_back(control);
    hook = onControl_;
    if (!hook && control == kServiceControlStop) states_[key] = kServiceStopped;
  }
  if (hook) hook(key, control);
  std::lock_guard lock(mu_);
  if (status != nullptr) {
    *status = ServiceStatus{};
    auto s = states_.find(key);
    status->currentState = s == states_.end() ? kServiceStopped : s->second;
  }
  reapLocked(key);
  return kNoError;
}

uint32_t EmulatedServiceManager::DeleteService(ScHandle service) {
  std::lock_guard lock(mu_);
  std::string key;
  if (uint32_t c = serviceLocked(service, kDelete, &key)) return c;
  Record& r = records_[key];
  if (r.deleting) return kErrorServiceMarkedForDelete;
  r.deleting = true;
  return kNoError;
}

void EmulatedServiceManager::OnControl(std::function<void(const std::string&, uint32_t)> fn) {
  std::lock_guard lock(mu_);
  onControl_ = std::move(fn);
}

void EmulatedServiceManager::FailStart(const std::string& name, uint32_t code) {
  std::lock_guard lock(mu_);
  records_[base::ToLowerASCII(name)].startFault = code;
}

void EmulatedServiceManager::SetState(const std::string& name, uint32_t state) {
  std::lock_guard lock(mu_);
  states_[base::ToLowerASCII(name)] = state;
}

void EmulatedServiceManager::Remove(const std::string& name) {
  std::lock_guard lock(mu_);
  states_.erase(base::ToLowerASCII(name));
  records_.erase(base::ToLowerASCII(name));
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
  std::lock_guard lock(mu_);
  states_.clear();
  records_.clear();
  onControl_ = nullptr;
  denied_.clear();
  connectFault_ = kNoError;
}

std::optional<uint32_t> EmulatedServiceManager::State(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = states_.find(base::ToLowerASCII(name));
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

std::optional<ServiceConfig> EmulatedServiceManager::Config(const std::string& name) {
  std::lock_guard lock(mu_);
  std::string key = base::ToLowerASCII(name);
  if (!states_.count(key)) return std::nullopt;
  return records_[key].config;
}

std::string EmulatedServiceManager::Description(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = records_.find(base::ToLowerASCII(name));
  return it == records_.end() ? "" : it->second.description;
}

FailureActions EmulatedServiceManager::Failures(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = records_.find(base::ToLowerASCII(name));
  return it == records_.end() ? FailureActions{} : it->second.failures;
}

int EmulatedServiceManager::Starts(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = records_.find(base::ToLowerASCII(name));
  return it == records_.end() ? 0 : it->second.starts;
}

std::vector<uint32_t> EmulatedServiceManager::Controls(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = records_.find(base::ToLowerASCII(name));
  return it == records_.end() ? std::vector<uint32_t>{} : it->second.controls;
}

int EmulatedServiceManager::OpenHandles() {
  std::lock_guard lock(mu_);
  return int(open_.size());
}

EmulatedServiceManager& EmulatedHostServiceManager() {
  static EmulatedServiceManager* scm = new EmulatedServiceManager();  // lives for the whole process
  return *scm;
}

ServiceManager& SystemServiceManager() { return EmulatedHostServiceManager(); }

}  // namespace win
