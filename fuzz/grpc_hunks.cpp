// The body of a gRPC tunnel message from the server (Hunk or MultiHunk; any
// other fields skipped). A body never yields more bytes than it holds, an
// error has words, and what we encode decodes to itself.
#include <string>

#include "fuzz/fuzz.h"
#include "lib/proxy/h2_transport.h"

FUZZ_ENTRY {
  std::span<const uint8_t> in(data, size);
  std::string out;
  auto st = proxy::DecodeHunks(in, out);
  if (!st) FUZZ_CHECK(!st.error().Message().empty(), "an error without words");
  FUZZ_CHECK(out.size() <= size, "more data than the message held");

  std::string msg = proxy::EncodeHunk(in);
  FUZZ_CHECK(msg.size() >= 5 && msg[0] == 0, "a message of ours without its prefix");
  size_t len = size_t(uint8_t(msg[1])) << 24 | size_t(uint8_t(msg[2])) << 16 |
               size_t(uint8_t(msg[3])) << 8 | uint8_t(msg[4]);
  FUZZ_CHECK(len == msg.size() - 5, "a message of ours of the wrong length");
  std::string back;
  auto body = std::span(reinterpret_cast<const uint8_t*>(msg.data()) + 5, len);
  FUZZ_CHECK(proxy::DecodeHunks(body, back), "a message of ours did not decode");
  FUZZ_CHECK(back == fuzz::Text(data, size), "a message of ours decoded to other bytes");
  return 0;
}
