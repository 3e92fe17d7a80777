// juxctl: the control tool.
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/juxctl/juxctl.h"
#include "internal/probe/probe.h"

int main(int argc, char** argv) {
  // The outside pages of probe and run, for a network that reaches others.
  jux::probe::Pages pages = jux::probe::DefaultPages();
  if (const char* v = std::getenv("JUX_CHECK_URL"); v && *v) pages.Check = v;
  if (const char* v = std::getenv("JUX_EXITIP_URL"); v && *v) pages.ExitIP = v;
  jux::probe::SetDefaultPages(pages);

  std::vector<std::string> args(argv + 1, argv + argc);
  jux::juxctl::Env env;
  return jux::juxctl::Main(env, args);
}
