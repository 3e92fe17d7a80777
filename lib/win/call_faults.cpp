/*
 * Counts calls per kind and picks each one's fault; one set for that call's number wins over the
 * standing one.
 */
#include "lib/win/call_faults.h"

#include "lib/win/win_errors.h"

namespace win {

uint32_t CallFaults::Hit(const std::string& call) {
  int n = ++calls_[call];
  if (auto nth = nth_.find(call); nth != nth_.end()) {
    if (auto hit = nth->second.find(n); hit != nth->second.end()) {
      // Copied first, since erase invalidates hit.
      uint32_t code = hit->second;
      nth->second.erase(hit);
      return code;
    }
  }
  auto it = always_.find(call);
  return it == always_.end() ? kNoError : it->second;
}

void CallFaults::Fail(const std::string& call, uint32_t code) {
  if (code == kNoError) {
    always_.erase(call);
  } else {
    always_[call] = code;
  }
}

void CallFaults::FailNth(const std::string& call, int n, uint32_t code) {
  // Stored under the absolute number Hit will reach: after 3 calls, n = 2 fails call 5. kNoError
  // here lets that call through a standing fault.
  if (n >= 1) nth_[call][calls_[call] + n] = code;
}

int CallFaults::Calls(const std::string& call) const {
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

void CallFaults::Clear() {
  always_.clear();
  // Numbered faults are keyed by these counts, so both go together.
  calls_.clear();
  nth_.clear();
}

}  // namespace win
