// Shell commands for tests that build network namespaces and read the
// kernel's tables back (ip, nft).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsh {

// Runs cmd through the shell with its output discarded; its exit status.
inline int Sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Runs cmd through the shell; what it wrote to standard output.
inline std::string ShOut(const std::string& cmd) {
  std::string text;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  ::pclose(p);
  return text;
}

}  // namespace testsh
