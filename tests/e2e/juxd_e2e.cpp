// juxd as the bed runs it: the service program itself, trusting the bed's
// own signing keys and its site in place of the operator's. The bed hands
// them over in the environment; the product's juxd reads no such setting,
// so its trust anchors stay the build's.
#include <cstdlib>

#include "cmd/juxd/daemon.h"
#include "internal/domains/domains.h"
#include "internal/policysig/policysig.h"

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* key = env("JUX_E2E_POLICY_KEY")) jux::policysig::SetKeyText(key);
  if (const char* key = env("JUX_E2E_DOMAINS_KEY")) {
    jux::domains::Options o;
    o.isDefault = true;
    o.key = key;
    // The bed's site is the one built-in site; the public mirrors and DNS
    // records lie outside the bed.
    if (const char* site = env("JUX_E2E_SITE")) o.builtin = {site};
    o.mirrors = std::vector<std::string>{};
    o.txt = std::vector<jux::domains::txtFunc>{};
    jux::domains::Default().Reset(std::move(o));
  }
  jux::juxd::Options opts;
  opts.args.assign(argv + 1, argv + argc);
  opts.exit = [](int code) { std::exit(code); };
  opts.seedNetwork = true;
  return jux::juxd::Run(std::move(opts));
}
