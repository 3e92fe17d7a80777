/*
 * Sends bytes unchanged over a plain TCP connection and collects the answer, either up to the
 * close or one HTTP response at a time. Both readers start from pending_, which keeps bytes
 * received beyond the last response returned, so replies that arrive together are handed out one
 * after another.
 */
#include "lib/netio/testing/raw_client.h"

#include "lib/netio/socket.h"

namespace netio::nettest {

base::Result<RawClient> RawClient::Dial(const std::string& address) {
  ASSIGN_OR_RETURN(ConnPtr c, netio::Dial(base::Context(), "tcp", address));
  return RawClient(std::move(c));
}

base::Status RawClient::Send(std::string_view bytes) {
  RETURN_IF_ERROR(c_->Write(bytes));
  return base::Ok();
}

base::Result<std::string> RawClient::ReadUntilClose(base::Duration limit) {
  c_->SetReadDeadline(base::RealClock().Now() + limit);
  std::string out = std::move(pending_);
  pending_.clear();
  uint8_t buf[4096];
  for (;;) {
    auto n = c_->Read(buf);
    if (!n) {
      // A reset after the reply still counts as the end.
      if (base::Is(n.error(), ErrTimeout)) return base::Fail(n.error());
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

base::Result<std::string> RawClient::ReadResponse(base::Duration limit) {
  // Set once, before the loop, so the limit covers the whole response and not each read.
  c_->SetReadDeadline(base::RealClock().Now() + limit);
  std::string& in = pending_;
  uint8_t buf[4096];
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = in.substr(0, end + 4);
      size_t want = 0;
      std::string lower = head;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Starting the match at the line break keeps a header like X-Content-Length out; break and
      // name make 17 characters. With end at 36 and a length of 5, the response takes 36 + 4 + 5 =
      // 45 bytes.
      size_t cl = lower.find("\r\ncontent-length:");
      if (cl != std::string::npos) want = std::stoul(head.substr(cl + 17));
      if (in.size() >= end + 4 + want) {
        std::string r = in.substr(0, end + 4 + want);
        in.erase(0, end + 4 + want);
        return r;
      }
    }
    auto n = c_->Read(buf);
    // What has arrived so far stays in pending_ for the next call.
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      std::string r = std::move(in);
      in.clear();
      if (r.empty()) return base::Fail(base::Errorf("connection closed"));
      return r;
    }
    in.append(reinterpret_cast<char*>(buf), *n);
  }
}

}  // namespace netio::nettest
