// HTTP/1.1 responses into the client: the first byte picks how the bytes
// arrive (in pieces of 1 to 256 bytes) and the rest is what the server
// sent. A response or an error, and a body that reads to its end or fails.
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/mem_conn.h"
#include "lib/netio/http_client.h"

FUZZ_ENTRY {
  if (size == 0) return 0;
  size_t piece = size_t(data[0]) + 1;
  std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  netio::TransportOptions o;
  o.disable_keep_alives = true;
  o.dial = [&](const base::Context&, std::string_view,
               std::string_view) -> base::Result<netio::ConnPtr> {
    return std::make_unique<fuzz::MemConn>(reply, piece, nullptr);
  };
  netio::Transport t(o);
  auto req = netio::Request::New(base::Context::Background(), "GET", "http://fuzz.example/x");
  if (!req) std::abort();
  req->response_body_limit = 1 << 20;
  auto resp = t.RoundTrip(*req);
  if (!resp) {
    FUZZ_CHECK(!resp.error().Message().empty(), "a failed exchange without a reason");
    return 0;
  }
  FUZZ_CHECK(resp->status >= 0 && resp->status <= 999, "a status of more than three digits");
  FUZZ_CHECK(resp->body != nullptr, "a response without a body");
  auto body = resp->ReadBody(1 << 20);
  if (body && resp->content_length >= 0 && !resp->uncompressed) {
    FUZZ_CHECK(body->size() == size_t(resp->content_length),
               "a body of another length than declared");
  }
  return 0;
}
