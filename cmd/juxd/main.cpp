// juxd: the tunnel service.
#include <cstdlib>

#include "cmd/juxd/daemon.h"
#include "lib/win/network_backend.h"

int main(int argc, char** argv) {
  jux::juxd::Options opts;
  opts.args.assign(argv + 1, argv + argc);
  opts.exit = [](int code) { std::exit(code); };
  opts.seedNetwork = true;
  if (win::ChosenNetBackend() == win::NetBackend::kLinux) jux::juxd::UseMachineFilters();
  return jux::juxd::Run(std::move(opts));
}
