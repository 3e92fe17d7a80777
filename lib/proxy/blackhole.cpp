// The blocking outbound ("blackhole"): every dial through it fails with
// ErrBlocked, so that an inbound can refuse the client at once.
#include "lib/proxy/outbound.h"

namespace proxy {
namespace {

class Blackhole : public Outbound {
 public:
  explicit Blackhole(std::string tag) : tag_(std::move(tag)) {}
  base::Result<netio::ConnPtr> Dial(const base::Context&, const Destination& dest) override {
    return base::Fail(base::Errorf("proxy: {} blocked by outbound {}", dest.String(), Quoted(tag_))
                          .Wrap(ErrBlocked));
  }

 private:
  std::string tag_;
};

}  // namespace

base::Result<OutboundBuilder> ParseBlackhole(const OutboundConfig& config, std::string_view where) {
  const auto& js = config.settings;
  if (auto it = js.find("response"); it != js.end() && !it->is_null()) {
    if (!it->is_object())
      return base::Fail(base::Errorf("proxy: {}.response: must be an object", where));
    auto t = it->find("type");
    if (t != it->end() && !(t->is_string() && (*t == "none" || *t == "http")))
      return base::Fail(
          base::Errorf("proxy: {}.response.type: must be \"none\" or \"http\"", where));
  }
  std::string tag = config.tag;
  return OutboundBuilder([tag](const OutboundEnv&) -> base::Result<std::unique_ptr<Outbound>> {
    return std::make_unique<Blackhole>(tag);
  });
}

}  // namespace proxy
