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
  return open_.erase(handle) == 1 ? kNoError : kErrorInvalidHandle;
}

void EmulatedServiceManager::SetState(const std::string& name, uint32_t state) {
  std::lock_guard lock(mu_);
  states_[base::ToLowerASCII(name)] = state;
}

void EmulatedServiceManager::Remove(const std::string& name) {
  std::lock_guard lock(mu_);
  states_.erase(base::ToLowerASCII(name));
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
  denied_.clear();
  connectFault_ = kNoError;
}

std::optional<uint32_t> EmulatedServiceManager::State(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = states_.find(base::ToLowerASCII(name));
  if (it == states_.end()) return std::nullopt;
  return it->second;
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
