// Which backends the facilities that change the machine's network use: the
// in-memory emulation, or the real Linux network of the namespace the process
// runs in (rtnetlink, resolv.conf, nftables).
//
// The environment variable "JUX_WIN_NET" decides: "linux" or "memory". When
// it is unset or empty, "linux" where the process holds CAP_NET_ADMIN, else
// "memory". Unit tests construct the backend they want explicitly and never
// ask this.
#pragma once

#include <optional>
#include <string_view>

#include "lib/base/error.h"

namespace win {

enum class NetBackend { kMemory, kLinux };

// "memory" or "linux".
std::string_view NetBackendName(NetBackend b);
// The backend a name stands for; nullopt for anything else.
std::optional<NetBackend> ParseNetBackend(std::string_view name);

// Whether the process's effective capabilities include CAP_NET_ADMIN.
bool HasNetAdmin();

// The rule above, over JUX_WIN_NET and the process's rights. A value that
// names no backend is an error the caller reports (nullopt).
std::optional<NetBackend> ChosenNetBackend();

// Makes the process's network facilities those of the backend: kLinux puts
// the real IP Helper and filtering platform (nftables) of the process's
// namespace in place of the emulated ones; kMemory leaves the emulation.
void InstallNetBackend(NetBackend b);
// Whether the last InstallNetBackend put the real network in place.
bool LinuxNetInstalled();

// Makes the process's IP Helper the real one of its namespace, for a program
// that only reads the network (routes, interfaces, addresses): rtnetlink
// answers those without rights, whatever JUX_WIN_NET says. The filtering
// platform and the child programs stay emulated, and LinuxNetInstalled stays
// false: such a program changes nothing.
void InstallNetReader();

// Whether the machine's filter tells the service's own sockets from any
// other program's (by the cgroup the service keeps to itself, which this
// also makes it join): Ok, or why it knows them by their mark alone, which
// any program with CAP_NET_RAW can give itself. Ok under the emulation.
base::Status ServiceTrafficBound();

}  // namespace win
