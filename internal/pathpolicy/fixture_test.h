// Profiles and a log capture shared by the package's tests.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/awg_config.h"
#include "internal/core/profile.h"
#include "lib/base/log.h"

namespace jux::pathpolicy {

// A flag is a pair of regional indicator symbols spelling the country code: 1F1E9 is D, 1F1EA is
// E.
inline const std::string DE = "\U0001F1E9\U0001F1EA";
inline const std::string NL = "\U0001F1F3\U0001F1F1";
inline const std::string FI = "\U0001F1EB\U0001F1EE";

inline core::Profile vless(std::string name, std::string transport = "tcp",
                           std::string address = "198.51.100.1", int64_t port = 443) {
  core::Profile p;
  p.Name = std::move(name);
  p.Protocol = "vless";
  p.Transport = std::move(transport);
  p.Address = std::move(address);
  p.Port = port;
  return p;
}

// The AWG config is present but empty, so code may dereference it but finds only default values.
inline core::Profile awg(std::string name, bool own = false) {
  core::Profile p;
  p.Name = std::move(name);
  p.Protocol = "awg";
  p.Transport = "awg";
  p.Address = "198.51.100.9";
  p.Port = 51820;
  p.AWG = std::make_shared<core::AWGConfig>();
  p.Own = own;
  return p;
}

inline std::vector<std::string> names(const std::vector<core::Profile>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.Name);
  return out;
}

// Every line of the process log while it lives.
class LogCapture {
 public:
  // The writer holds a pointer to this object and may be called from several threads, hence the
  // lock. The entry is copied because a string_view does not own its text.
  LogCapture() {
    base::logging::SetWriter([this](std::string_view entry) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(entry);
    });
  }
  // Removes the writer before the members go away. It does not restore an earlier one, so captures
  // must not overlap: the end of one would silence the other.
  ~LogCapture() { base::logging::SetWriter(nullptr); }
  // Whether some line holds text.
  bool Has(const std::string& text) {
    std::lock_guard lk(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return lines_.size();
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace jux::pathpolicy
