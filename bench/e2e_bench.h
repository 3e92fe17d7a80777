// What the benchmarks run in the end-to-end bed share: the bed brought up,
// a node's link, the service started, signed in and connected through it,
// and readings of a process and the machine from /proc.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/bed.h"

namespace bench {

using jux::e2e::Bed;
using jux::e2e::Juxd;

// A node of the bed by its short name (vless, vless-tls, vless-ws, trojan,
// ss, wireguard, amnezia); empty for another.
inline std::string NodeLink(Bed& bed, const std::string& node, const std::string& name) {
  if (node == "vless") return Bed::VlessTcpLink(name);
  if (node == "vless-tls") return Bed::VlessTlsLink(name);
  if (node == "vless-ws") return Bed::VlessWsLink(name);
  if (node == "trojan") return Bed::TrojanLink(name);
  if (node == "ss") return Bed::SSLink(name);
  if (node == "wireguard") return bed.WireGuardLink(name);
  if (node == "amnezia") return bed.AmneziaLink(name);
  return "";
}

// The bed up for the benchmark `prog`: false (and why on stderr, or that it
// was skipped without root) when it cannot run.
inline bool BedUp(const char* prog, int& code) {
  code = 0;
  if (::geteuid() != 0) {
    std::printf("%s: skipped, needs root (network namespaces, TUN devices)\n", prog);
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (auto s = Bed::Get().Up(); !s) {
    std::fprintf(stderr, "%s: the bed did not come up: %s\n", prog, s.error().Message().c_str());
    Bed::Get().Down();
    code = 1;
    return false;
  }
  return true;
}

// j started, signed in to the bed's site and connected through node's entry
// named name, alone in the subscription; false with why on stderr.
inline bool Connected(const char* prog, Bed& bed, Juxd& j, const std::string& node,
                      const std::string& name) {
  std::string link = NodeLink(bed, node, name);
  if (link.empty()) {
    std::fprintf(stderr, "%s: no such node: %s\n", prog, node.c_str());
    return false;
  }
  bed.SetSubscription(link + "\n");
  if (auto s = j.Start(); !s) {
    std::fprintf(stderr, "%s: %s\n", prog, s.error().Message().c_str());
    return false;
  }
  auto t = j.Ctl({"login", "--site", bed.SiteURL(), "--key", "ключ стенда"});
  if (t.code != 0) {
    std::fprintf(stderr, "%s: login: %s%s\n", prog, t.out.c_str(), t.err.c_str());
    return false;
  }
  Juxd::Reply r = j.Api("POST", "/api/connect", R"({"name":")" + name + R"("})");
  if (r.status != 200 || !bed.RoutedIntoTunnel()) {
    std::fprintf(stderr, "%s: connect %s: %d %s %s\n%s\n", prog, node.c_str(), r.status,
                 r.body.c_str(), r.err.Message().c_str(), j.Log().c_str());
    return false;
  }
  return true;
}

// CPU seconds a process has taken so far, and its task count.
struct ProcUse {
  double cpu = 0;
  int threads = 0;
};

inline ProcUse ProcUseOf(pid_t pid) {
  ProcUse u;
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the 3rd.
  size_t p = all.rfind(')');
  if (p == std::string::npos) return u;
  std::istringstream in(all.substr(p + 2));
  std::vector<std::string> fs;
  for (std::string s; in >> s;) fs.push_back(s);
  if (fs.size() < 18) return u;
  double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  u.cpu = (std::stod(fs[11]) + std::stod(fs[12])) / tick;  // utime, stime
  u.threads = std::stoi(fs[17]);
  return u;
}

inline std::string LoadAvg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace bench
