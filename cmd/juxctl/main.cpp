// juxctl: the control tool.
#include <string>
#include <vector>

#include "cmd/juxctl/juxctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  jux::juxctl::Env env;
  return jux::juxctl::Main(env, args);
}
