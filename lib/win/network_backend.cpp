/*
 * Chooses between the emulated and the real Linux network and points the process-wide facilities
 * at the choice. ChosenNetBackend only gives the answer; the switch happens when a caller passes a
 * backend to InstallNetBackend. linuxInstalled remembers the last such switch, and
 * LinuxNetInstalled and ServiceTrafficBound go by it.
 */
#include "lib/win/network_backend.h"

#include "lib/win/fwp_nft.h"
#include "lib/win/linux_iphelper.h"
#include "lib/win/linux_probes.h"
#include "lib/win/child_programs.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace win {

std::string_view NetBackendName(NetBackend b) {
  return b == NetBackend::kLinux ? "linux" : "memory";
}

std::optional<NetBackend> ParseNetBackend(std::string_view name) {
  if (name == "linux") return NetBackend::kLinux;
  if (name == "memory") return NetBackend::kMemory;
  return std::nullopt;
}

bool HasNetAdmin() {
  __user_cap_header_struct hdr{};
  hdr.version = _LINUX_CAPABILITY_VERSION_3;
  hdr.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  // Capabilities are spread over 32-bit words. CAP_NET_ADMIN is number 12, so this tests bit 12 of
  // word 0.
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

std::optional<NetBackend> ChosenNetBackend() {
  const char* env = std::getenv("JUX_WIN_NET");
  // A set but unknown name gives nullopt and does not fall back to the process's rights.
  if (env && *env) return ParseNetBackend(env);
  return HasNetAdmin() ? NetBackend::kLinux : NetBackend::kMemory;
}

namespace {

std::atomic<bool> linuxInstalled{false};

// One per process, for the backend and a reader alike.
LinuxIpHelperRoutes& machineIpHelper() {
  static LinuxIpHelperRoutes* real = new LinuxIpHelperRoutes();  // lives for the process
  return *real;
}

}  // namespace

void InstallNetBackend(NetBackend b) {
  linuxInstalled = b == NetBackend::kLinux;
  if (b != NetBackend::kLinux) {
    SetSystemIpHelperRoutes(nullptr);
    SetSystemFilteringPlatform(nullptr);
    EmulatedHostChildPrograms().UseMachineProbes(nullptr);
    return;
  }
  SetSystemIpHelperRoutes(&machineIpHelper());
  // Reached only for kLinux, so a process that stays with the emulation does not construct this
  // object; later installs reuse it.
  static NftFilteringPlatform* nft = new NftFilteringPlatform();  // lives for the process
  SetSystemFilteringPlatform(nft);
  static LinuxMachineProbes* probes = new LinuxMachineProbes();  // lives for the process
  EmulatedHostChildPrograms().UseMachineProbes(probes);
}

bool LinuxNetInstalled() { return linuxInstalled; }

void InstallNetReader() { SetSystemIpHelperRoutes(&machineIpHelper()); }

base::Status ServiceTrafficBound() {
  if (!linuxInstalled) return base::Ok();
  // Only success or failure matters here; the value itself is not used.
  auto cg = ServiceCgroup();
  if (!cg) return base::Fail(cg.error());
  return base::Ok();
}

}  // namespace win
