// The time limit on a dial's handshake: everything from the TCP connect (or
// the first datagram) to the point where payload can flow. A server that
// accepts and then says nothing, or a middlebox that swallows the path,
// fails the dial within the limit instead of holding it until the peer gives
// up; the error names the stage that was waiting and the peer.
#pragma once

#include <string_view>
#include <utility>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace proxy {

// One budget for the whole handshake, however many stages it has.
inline constexpr base::Duration kHandshakeLimit = std::chrono::seconds(8);

// The cause of a stage cut off by the limit: "no answer within the handshake
// limit (8s)".
extern const base::Error ErrHandshakeTimeout;

// Carried as the detail of a stage's error, so that outer stages keep the
// innermost name.
struct HandshakeStage {
  std::string stage;
  std::string peer;
};

// A context for a handshake: ends at kHandshakeLimit on clock, or with ctx.
// Inside a handshake context already, the earlier deadline stands.
std::pair<base::Context, base::CancelFunc> HandshakeContext(const base::Context& ctx,
                                                            base::Clock& clock);

// The error of a failed stage ("proxy: tls handshake with 1.2.3.4:443: …").
// cause is what the stage returned (replaced by ErrHandshakeTimeout when the
// limit ended it); hctx the handshake context it ran under. A cause that
// names its stage already is returned as it is.
base::Error StageError(std::string_view stage, std::string_view peer, const base::Context& hctx,
                       const base::Error& cause);

// Runs f() (a base::Result or base::Status) as one stage.
template <typename F>
auto RunStage(std::string_view stage, std::string_view peer, const base::Context& hctx, F&& f)
    -> decltype(f()) {
  auto r = f();
  if (!r) return base::Fail(StageError(stage, peer, hctx, r.error()));
  return r;
}

}  // namespace proxy
