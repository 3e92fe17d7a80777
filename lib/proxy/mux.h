// Mux.Cool multiplexing (see protocols/proxy-protocols.md, section 1.5): many
// streams and UDP associations share one connection of the outbound below,
// opened to the reserved destination "v1.mux.cool". A session takes new
// streams until it carries `concurrency` at once; it ends with its last.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "lib/base/task.h"
#include "lib/proxy/config.h"
#include "lib/proxy/outbound.h"

namespace proxy {

// The destination a carrier connection is opened to.
inline constexpr std::string_view kMuxHost = "v1.mux.cool";
inline constexpr uint16_t kMuxPort = 9527;

// The most one stream holds that its reader has not read yet. A TCP stream
// that is full holds back the shared connection's reader, so the server is
// held back by TCP's own flow control, as v2ray's client does with its
// per-connection buffer of the same size: enough to keep a fast download
// going between the reads of a local reader that is busy for a moment, and a
// bound of concurrency x 512 KiB per session. A full datagram stream drops
// instead, so that one slow UDP reader does not stall the others.
inline constexpr size_t kMuxStreamBuffer = 512 * 1024;

class MuxSession;

class MuxOutbound : public Outbound {
 public:
  MuxOutbound(std::unique_ptr<Outbound> inner, MuxConfig cfg);
  // Ends every session and waits for their readers.
  ~MuxOutbound() override;
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, const Destination& dest) override;

 private:
  std::unique_ptr<Outbound> inner_;
  MuxConfig cfg_;
  std::mutex mu_;  // guards sessions_
  std::vector<std::weak_ptr<MuxSession>> sessions_;
  // The sessions' readers, which must not outlive what they touch.
  base::TaskGroup readers_;
};

namespace testing {

// Waits until the shared connection's reader holds a frame for `stream` (a
// stream from MuxOutbound::Dial) that does not fit, or the stream has ended;
// returns the bytes the stream then holds unread.
size_t AwaitMuxStall(netio::Conn& stream);

}  // namespace testing

}  // namespace proxy
