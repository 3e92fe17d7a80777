/*
 * Builds plain dialers and direct connections around one process-wide socket hook. The hook is
 * read whenever options are built, so one set later reaches only dialers made after it.
 */
#include "internal/netx/netx.h"

#include <mutex>

#include "lib/netio/socket.h"

namespace jux::netx {

namespace {

std::mutex hookMu;  // guards hook
ControlFunc hook;

netio::DialOptions options(base::Duration timeout) {
  netio::DialOptions opts;
  opts.timeout = timeout;
  opts.control = ControlHook();
  return opts;
}

}  // namespace

void SetControlHook(ControlFunc fn) {
  std::lock_guard lock(hookMu);
  hook = std::move(fn);
}

ControlFunc ControlHook() {
  std::lock_guard lock(hookMu);
  // Returns a copy, so the caller runs the hook without holding the lock.
  return hook;
}

netio::Dialer Dialer(base::Duration timeout) { return netio::SystemDialer(options(timeout)); }

base::Result<netio::ConnPtr> DialContext(const base::Context& ctx, std::string_view network,
                                         std::string_view address) {
  return netio::Dial(ctx, network, address, options(kDialTimeout));
}

}  // namespace jux::netx
