#include "lib/proxy/handshake.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "lib/base/text.h"

namespace proxy {

const base::Error ErrHandshakeTimeout = base::Error::New(fmt::format(
    "no answer within the handshake limit ({})", base::FormatDuration(kHandshakeLimit)));

namespace {

// The value under this key in a handshake context: set when its limit, not
// the caller, ended it.
const int kLimitKey = 0;
using LimitFlag = std::shared_ptr<std::atomic<bool>>;

const LimitFlag* limitFlag(const base::Context& ctx) {
  const std::any* v = ctx.Value(&kLimitKey);
  return v ? std::any_cast<LimitFlag>(v) : nullptr;
}

}  // namespace

std::pair<base::Context, base::CancelFunc> HandshakeContext(const base::Context& ctx,
                                                            base::Clock& clock) {
  if (limitFlag(ctx)) return base::WithCancel(ctx);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto [hctx, cancel] = base::WithCancel(ctx.WithValue(&kLimitKey, flag));
  auto timer = clock.AfterFunc(kHandshakeLimit, [flag, cancel] {
    flag->store(true);
    cancel();
  });
  return {hctx, [timer, cancel] {
            timer->Stop();
            cancel();
          }};
}

base::Error StageError(std::string_view stage, std::string_view peer, const base::Context& hctx,
                       const base::Error& cause) {
  if (base::As<HandshakeStage>(cause)) return cause;
  // A stage cut off by the limit fails however it noticed; one that the
  // caller ended keeps its own account.
  base::Error inner = cause;
  if (const LimitFlag* f = limitFlag(hctx); f && (*f)->load()) inner = ErrHandshakeTimeout;
  return base::Errorf("proxy: {} with {}", stage, peer)
      .Wrap(inner)
      .WithDetail(HandshakeStage{std::string(stage), std::string(peer)});
}

}  // namespace proxy
