// juxd: the tunnel service.
#include <cstdlib>

#include "cmd/juxd/daemon.h"

// Hands the arguments after the program name to Run and returns its result.
int main(int argc, char** argv) {
  jux::juxd::Options opts;
  opts.args.assign(argv + 1, argv + argc);
  opts.exit = [](int code) { std::exit(code); };
  opts.seedNetwork = true;
  return jux::juxd::Run(std::move(opts));
}
