// The UAPI text: an exchange always gets an answer with its errno; a set that
// is taken reads back through get as a set that gives the same device.
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "lib/awg/awg.h"
#include "lib/awg/testing/chan_tun.h"
#include "lib/awg/testing/mem_net.h"
#include "lib/base/clock.h"

namespace {

struct Dev {
  base::ManualClock clock;
  std::shared_ptr<awg::testing::MemNetwork> net = std::make_shared<awg::testing::MemNetwork>();
  std::unique_ptr<awg::Device> dev;
  Dev() {
    auto tun = awg::testing::NewChanTun();
    dev = awg::NewDevice(std::move(tun.device), net->NewBind("10.1.0.1"), awg::Logger{},
                         awg::DeviceOptions{&clock});
  }
  ~Dev() { dev->Close(); }
};

// The get lines a set takes: the counters and handshake times are not settable.
std::string settable(const std::string& get) {
  std::string out;
  size_t at = 0;
  while (at < get.size()) {
    size_t end = get.find('\n', at);
    if (end == std::string::npos) end = get.size();
    std::string_view line(get.data() + at, end - at);
    if (!line.starts_with("last_handshake_time_") && !line.starts_with("tx_bytes=") &&
        !line.starts_with("rx_bytes=")) {
      out.append(line);
      out += '\n';
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

FUZZ_ENTRY {
  auto text = fuzz::Text(data, size);
  {
    Dev d;
    std::string answer = d.dev->IpcHandle(text);
    FUZZ_CHECK(answer.ends_with("\n\n") && answer.find("errno=") != std::string::npos,
               "an exchange without its errno line");
  }
  Dev d;
  if (!d.dev->IpcSet(text)) return 0;
  auto got = d.dev->IpcGet();
  FUZZ_CHECK(got.has_value(), "get failed after a set was taken");
  Dev again;
  FUZZ_CHECK(bool(again.dev->IpcSet(settable(*got))), "what get gave is no valid set");
  auto got2 = again.dev->IpcGet();
  FUZZ_CHECK(got2.has_value() && *got2 == *got, "set and get do not round-trip");
  return 0;
}
