// The operating system's version as RtlGetVersion reports it
// (RTL_OSVERSIONINFOW). EmulatedOsInfo answers with a version that tests set;
// the host's default is Windows 10 22H2 (10.0.19045).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace win {

// NTSTATUS values.
constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;

// The size the caller must set in osVersionInfoSize: 5 DWORDs and 128 UTF-16
// units of szCSDVersion.
constexpr uint32_t kOsVersionInfoSize = 284;

struct OsVersionInfo {
  uint32_t osVersionInfoSize = 0;  // in: kOsVersionInfoSize
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  uint32_t platformId = 0;
  std::u16string csdVersion;  // at most 127 units
};

class OsInfo {
 public:
  virtual ~OsInfo() = default;
  // Fills info; a wrong osVersionInfoSize gives kStatusInvalidParameter.
  virtual uint32_t RtlGetVersion(OsVersionInfo* info) = 0;
};

class EmulatedOsInfo : public OsInfo {
 public:
  uint32_t RtlGetVersion(OsVersionInfo* info) override;

  void SetVersion(uint32_t major, uint32_t minor, uint32_t build);
  // RtlGetVersion fails with this status (kStatusSuccess to stop failing).
  void Fail(uint32_t status);
  int Calls();

 private:
  std::mutex mu_;  // guards everything below
  uint32_t major_ = 10, minor_ = 0, build_ = 19045;
  uint32_t fail_ = kStatusSuccess;
  int calls_ = 0;
};

OsInfo& SystemOsInfo();
EmulatedOsInfo& EmulatedHostOsInfo();

}  // namespace win
