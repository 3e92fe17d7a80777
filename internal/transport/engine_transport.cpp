/*
 * Dials through a running proxy engine and wraps the resulting connection so that a half-close it
 * does not support counts as success. Dial refuses once the transport is closed, passes the
 * caller's error callback on through the context, checks the port, and then asks the engine. Close
 * sets the flag that Dial reads.
 */
#include "internal/transport/engine_transport.h"

#include <any>
#include <charconv>

#include "lib/base/ip.h"
#include "lib/base/text.h"
#include "lib/proxy/proxy.h"

namespace jux::transport {

base::Status EngineTransport::Close() {
  {
    std::lock_guard lk(mu_);
    if (done_) return base::Ok();
    done_ = true;
  }
  // Runs outside the lock with done_ already set, so new dials are refused while the engine shuts
  // down.
  return inst_->Close();
}

base::Result<netio::ConnPtr> EngineTransport::Dial(const base::Context& ctx,
                                                   std::string_view network,
                                                   std::string_view address) {
  {
    std::lock_guard lk(mu_);
    if (done_) return base::Fail(ErrClosed);
  }
  base::Context dctx = ctx;
  if (const std::any* v = ctx.Value(&ErrorTrackerKey)) {
    // A missing or empty callback leaves the context as it came.
    if (const ErrorFunc* fn = std::any_cast<ErrorFunc>(v); fn && *fn) {
      ErrorTracker tracker{*fn};
      dctx = proxy::WithErrorReporter(
          ctx, [tracker](const base::Error& err) { tracker.SubmitError(err); });
    }
  }
  ASSIGN_OR_RETURN(auto hp, base::SplitHostPort(address));
  int port = 0;
  const std::string& ps = hp.second;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The whole text must be a number: "80x" parses as 80 but stops early and is refused.
  if (ec != std::errc() || end != ps.data() + ps.size() || ps.empty() || port < 0 || port > 65535)
    return base::Fail(base::Errorf("transport: неверный порт {}", base::Quote(ps)));
  // A UDP destination for "udp", TCP for anything else; the host stays text
  // for the engine or the node to resolve.
  std::string_view net = network == "udp" ? "udp" : "tcp";
  proxy::Instance* engine = inst_->EngineInstance();
  if (engine == nullptr) return base::Fail(ErrNoDispatcher);
  ASSIGN_OR_RETURN(auto c, engine->Dial(dctx, net, base::JoinHostPort(hp.first, ps)));
  return netio::ConnPtr(std::make_unique<halfCloseConn>(std::move(c)));
}

base::Status halfCloseConn::CloseWrite() {
  auto s = c_->CloseWrite();
  if (!s && base::Is(s.error(), netio::ErrUnsupported)) return base::Ok();
  return s;
}

}  // namespace jux::transport
