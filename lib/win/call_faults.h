// The faults a test injects into an emulated facility's calls, by kind of
// call, and how many calls of each kind there were. Not safe for use from
// several tasks by itself: the facility's own lock guards it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace win {

class CallFaults {
 public:
  // Counts a call of this kind and answers its fault, kNoError when none.
  uint32_t Hit(const std::string& call);
  // Every call of the kind fails with code from now on; kNoError stops it.
  void Fail(const std::string& call, uint32_t code);
  // Only the n-th call of the kind from now on fails (n = 1: the next one),
  // once.
  void FailNth(const std::string& call, int n, uint32_t code);
  int Calls(const std::string& call) const;
  void Clear();

 private:
  std::map<std::string, uint32_t> always_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::map<int, uint32_t>> nth_;  // by call number
};

}  // namespace win
