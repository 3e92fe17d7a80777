// juxctl: the control tool.
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/juxctl/juxctl.h"
#include "internal/probe/probe.h"
#include "lib/win/network_backend.h"

int main(int argc, char** argv) {
  // The outside pages of probe and run, for a network that reaches others.
  jux::probe::Pages pages = jux::probe::DefaultPages();
  if (const char* v = std::getenv("JUX_CHECK_URL"); v && *v) pages.Check = v;
  if (const char* v = std::getenv("JUX_EXITIP_URL"); v && *v) pages.ExitIP = v;
  jux::probe::SetDefaultPages(pages);
  // The network that net names, and that the statistics of probe and run
  // describe, is the one this runs in, as the service sees it; the tool
  // only reads it.
  win::InstallNetReader();

  std::vector<std::string> args(argv + 1, argv + argc);
  jux::juxctl::Env env;
  return jux::juxctl::Main(env, args);
}
