// What a server sends first into our TLS 1.3 client: records holding a
// ServerHello (or a HelloRetryRequest, an alert, TLS 1.2's answer), cut and
// split any way. The first byte picks the hello's shape and how the bytes
// arrive. The handshake fails with an error (nothing here can complete the
// key exchange); it never crashes or hangs.
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/mem_conn.h"
#include "lib/tls13/tls13.h"

FUZZ_ENTRY {
  if (size == 0) return 0;
  static const char* shapes[] = {"chrome", "firefox", "safari", "ios", "edge", "random"};
  tls13::Config cfg;
  cfg.server_name = "fuzz.test";
  cfg.fingerprint = shapes[(data[0] >> 4) % std::size(shapes)];
  cfg.insecure_skip_verify = true;
  std::string server(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string sent;
  auto c = tls13::Client(
      base::Context::Background(),
      std::make_unique<fuzz::MemConn>(server, size_t(data[0] & 15) * 64 + 1, &sent), cfg);
  FUZZ_CHECK(!sent.empty() && sent[0] == 0x16, "the client sent no handshake record first");
  if (!c) FUZZ_CHECK(!c.error().Message().empty(), "a failed handshake without a reason");
  return 0;
}
