/*
 * Carries one DNS query and its reply over a stream, each message behind a two-byte length.
 * ExchangeTCP parses its own query first, since the reply is later checked against that ID and
 * question. Errors in parsing or checking a reply that was fully read carry BadReply; errors from
 * writing or reading do not.
 */
#include "lib/dns/dns.h"

namespace dns {

base::Status WriteTCP(netio::Conn& c, std::span<const uint8_t> msg) {
  if (msg.size() > 0xFFFF) {
    return base::Fail(base::Errorf("dns: сообщение длиннее 65535 байт ({})", msg.size()));
  }
  std::vector<uint8_t> framed;
  framed.reserve(msg.size() + 2);
  // High byte first: a 300-byte message is sent behind 0x01 0x2C.
  framed.push_back(static_cast<uint8_t>(msg.size() >> 8));
  framed.push_back(static_cast<uint8_t>(msg.size()));
  framed.insert(framed.end(), msg.begin(), msg.end());
  RETURN_IF_ERROR(c.Write(framed));
  return base::Ok();
}

base::Result<std::vector<uint8_t>> ReadTCP(netio::Conn& c) {
  uint8_t len[2];
  RETURN_IF_ERROR(netio::ReadFull(c, len));
  // Two length bytes cap this allocation at 65535 bytes; a length of zero gives an empty message,
  // not an error.
  std::vector<uint8_t> msg(size_t(len[0]) << 8 | len[1]);
  RETURN_IF_ERROR(netio::ReadFull(c, msg));
  return msg;
}

base::Result<Message> ExchangeTCP(const base::Context& ctx, std::shared_ptr<netio::Conn> c,
                                  std::span<const uint8_t> query) {
  ASSIGN_OR_RETURN(Message q, ParseQuestions(query));
  if (q.questions.size() != 1) {
    return base::Fail(
        base::Errorf("dns: в запросе должен быть один вопрос, а их {}", q.questions.size()));
  }
  // Closing is the one way to wake a blocked read.
  uint64_t hook = ctx.OnDone([conn = c.get()] { (void)conn->Close(); });
  auto raw = [&]() -> base::Result<std::vector<uint8_t>> {
    RETURN_IF_ERROR(WriteTCP(*c, query));
    return ReadTCP(*c);
  }();
  ctx.RemoveOnDone(hook);
  // Once the context is done its error is the cause, and the failed read is only a result of the
  // close.
  if (!raw) return base::Fail(ctx.Done() ? ctx.Err() : raw.error());
  auto reply = Parse(*raw);
  if (!reply) return base::Fail(reply.error().WithDetail(BadReply{}));
  if (auto s = CheckReply(*reply, q.header.id, q.questions[0]); !s) {
    return base::Fail(s.error().WithDetail(BadReply{}));
  }
  return reply;
}

}  // namespace dns
