#include "lib/win/service_dispatcher.h"

namespace win {

class EmulatedServiceDispatcher::Controls : public ServiceControls {
 public:
  explicit Controls(EmulatedServiceDispatcher& d) : d_(d) {}
  std::optional<ChangeRequest> Next() override {
    std::unique_lock lk(d_.mu_);
    d_.cv_.wait(lk, [&] { return !d_.queue_.empty() || d_.ended_; });
    if (d_.queue_.empty()) return std::nullopt;
    ChangeRequest r;
    r.cmd = d_.queue_.front();
    d_.queue_.pop_front();
    if (!d_.reports_.empty()) r.currentStatus = d_.reports_.back();
    return r;
  }
  void Report(const ServiceStatus& status) override {
    std::lock_guard lk(d_.mu_);
    d_.reports_.push_back(status);
    d_.cv_.notify_all();
  }

 private:
  EmulatedServiceDispatcher& d_;
};

uint32_t EmulatedServiceDispatcher::IsService(bool* is) {
  std::lock_guard lk(mu_);
  if (is == nullptr) return kErrorInvalidParameter;
  if (isFault_ != kNoError) return isFault_;
  *is = service_;
  return kNoError;
}

uint32_t EmulatedServiceDispatcher::Run(const std::string& name, ServiceHandler& handler) {
  {
    std::lock_guard lk(mu_);
    if (runFault_ != kNoError) return runFault_;
    if (!service_) return kErrorFailedServiceControllerConnect;
    name_ = name;
  }
  Controls c(*this);
  auto [specific, code] = handler.Execute({name}, c);
  ServiceStatus stopped;
  stopped.currentState = kServiceStopped;
  stopped.win32ExitCode = specific ? 1066 : code;  // ERROR_SERVICE_SPECIFIC_ERROR
  c.Report(stopped);
  return kNoError;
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
  queue_.push_back(cmd);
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
  static EmulatedServiceDispatcher* d = new EmulatedServiceDispatcher();  // lives for the process
  return *d;
}

ServiceDispatcher& SystemServiceDispatcher() { return EmulatedHostServiceDispatcher(); }

}  // namespace win
