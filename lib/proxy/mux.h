// Mux.Cool multiplexing (see protocols/proxy-protocols.md, section 1.5): many
// streams and UDP associations share one connection of the outbound below,
// opened to the reserved destination "v1.mux.cool". A session takes new
// streams until it carries `concurrency` at once; it ends with its last.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "lib/proxy/config.h"
#include "lib/proxy/outbound.h"

namespace proxy {

// The destination a carrier connection is opened to.
inline constexpr std::string_view kMuxHost = "v1.mux.cool";
inline constexpr uint16_t kMuxPort = 9527;

class MuxSession;

class MuxOutbound : public Outbound {
 public:
  MuxOutbound(std::unique_ptr<Outbound> inner, MuxConfig cfg);
  ~MuxOutbound() override;
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, const Destination& dest) override;

 private:
  std::unique_ptr<Outbound> inner_;
  MuxConfig cfg_;
  std::mutex mu_;  // guards sessions_
  std::vector<std::weak_ptr<MuxSession>> sessions_;
};

}  // namespace proxy
