// One exchange over TCP against a server on loopback that answers each query
// with bytes a case chooses: captured replies as they came, or altered.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "lib/dns/dns.h"
#include "lib/dns/testing/captures.h"
#include "lib/netio/socket.h"

namespace dns {
namespace {

using testdata::Bytes;
using testdata::Hex;

// Builds the length prefix by its own arithmetic, not through WriteTCP, so the reader is tested
// against bytes the writer had no part in.
Bytes framed(const Bytes& msg) {
  Bytes out(msg.size() + 2);
  out[0] = static_cast<uint8_t>(msg.size() >> 8);
  out[1] = static_cast<uint8_t>(msg.size());
  std::copy(msg.begin(), msg.end(), out.begin() + 2);
  return out;
}

// A server with one background thread that takes connections in turn: read a framed query, write
// what the callback returns, close. A callback that blocks therefore holds up later connections
// and also the destructor, which joins the thread.
class Responder {
 public:
  // What the server writes back for a query (framing included); it closes
  // the connection after writing.
  using Fn = std::function<Bytes(const Bytes& query)>;

  explicit Responder(Fn fn) : fn_(std::move(fn)) {
    // Port 0 lets the system pick a free port, which Dial then learns from Addr().
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    // Started only after listener_ is set, because the loop uses it at once.
    thread_ = std::jthread([this] {
      for (;;) {
        auto c = listener_->Accept(base::Context::Background());
        if (!c) return;
        auto q = ReadTCP(**c);
        // A client that closes without sending a whole query never reaches the callback; the loop
        // just moves on to the next connection.
        if (q) (void)(*c)->Write(fn_(*q));
        (void)(*c)->Close();
      }
    });
  }
  // The loop ends only when Accept fails, so the listener has to be closed before the jthread
  // member is destroyed and joins.
  ~Responder() { (void)listener_->Close(); }

  std::shared_ptr<netio::Conn> Dial() {
    auto c = netio::Dial(base::Context::Background(), "tcp", listener_->Addr().address);
    EXPECT_TRUE(c) << c.error().Message();
    return std::shared_ptr<netio::Conn>(std::move(*c));
  }

 private:
  Fn fn_;
  std::unique_ptr<netio::Listener> listener_;
  // Declared last so that it is destroyed first: the join happens while fn_ and listener_, which
  // the thread uses, still exist.
  std::jthread thread_;
};

TEST(DNSExchangeTCP, RepliesAndRefusals) {
  // Decodes the capture afresh for each query and frames it after the change, so the prefix always
  // agrees with the altered length.
  auto reply = [](std::string_view hex, std::function<void(Bytes&)> change = nullptr) {
    return [hex, change](const Bytes&) {
      Bytes b = Hex(hex);
      if (change) change(b);
      return framed(b);
    };
  };
  struct Case {
    std::string name;
    std::string query;  // the name asked (type A, ID 0x4a5b)
    Responder::Fn fn;
    // Zero marks a case that must fail; the loop below branches on it.
    size_t answers;   // when it succeeds
    std::string err;  // a part of the error otherwise
  } cases[] = {
      {"the captured reply", "multi.example.test", reply(testdata::kMultiA), 3, ""},
      {"the question's case differs", "multi.example.test", reply(testdata::kMixedCaseA), 3, ""},
      {"damaged authority after the answers", "multi.example.test",
       reply(testdata::kAuthMultiA, [](Bytes& b) { b.erase(b.end() - 5, b.end()); }), 3, ""},
      {"another ID", "multi.example.test", reply(testdata::kMultiA, [](Bytes& b) { b[1]++; }), 0,
       "dns: ответ с чужим номером запроса (19036 вместо 19035)"},
      {"another name", "multi.example.test", reply(testdata::kTXT), 0,
       "dns: ответ не на тот вопрос"},
      {"another type", "multi.example.test", reply(testdata::kMultiAAAA), 0,
       "dns: ответ не на тот вопрос"},
      {"the query echoed", "multi.example.test", [](const Bytes& q) { return framed(q); }, 0,
       "dns: пришёл запрос, а не ответ"},
      {"damaged answers", "multi.example.test",
       reply(testdata::kMultiA, [](Bytes& b) { b.erase(b.end() - 2, b.end()); }), 0,
       "dns: запись ответа 3 из 3"},
      {"length over what is sent", "multi.example.test",
       [](const Bytes&) {
         // The capture is 84 bytes, so its prefix is 0x00 0x54. With the first byte set to 0xFF
         // the prefix claims 65364 bytes, and the close cuts the read short.
         Bytes b = framed(Hex(testdata::kMultiA));
         b[0] = 0xFF;
         return b;
       },
       0, ""},
      {"length of zero", "multi.example.test",
       [](const Bytes&) {
         // ReadTCP accepts this as an empty message, so it is the parser that refuses it, and the
         // error counts as a bad reply.
         return Bytes{0, 0};
       },
       0, "dns: сообщение короче заголовка (0 байт)"},
      {"closed at once", "multi.example.test", [](const Bytes&) { return Bytes{}; }, 0, ""},
  };
  for (const Case& c : cases) {
    Responder srv(c.fn);
    auto q = NewQuery(c.query, kTypeA, 0x4a5b);
    ASSERT_TRUE(q);
    auto conn = srv.Dial();
    auto got = ExchangeTCP(base::Context::Background(), conn, *q);
    (void)conn->Close();
    if (c.answers > 0) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->answers.size(), c.answers) << c.name;
      // Compared without regard to case because one capture spells the name MuLtI.
      EXPECT_TRUE(EqualFold(got->answers[0].name, *ParseName(c.query))) << c.name;
      EXPECT_TRUE(got->answers[0].addr.Is4()) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Message().find(c.err), std::string::npos)
        << c.name << ": " << got.error().Message();
    // Only a reply that came whole is the reply's fault.
    EXPECT_EQ(base::As<BadReply>(got.error()) != nullptr, !c.err.empty()) << c.name;
  }
}

TEST(DNSExchangeTCP, TheServerSeesOneFramedQuery) {
  // Declared before srv so that it outlives the server thread, which holds a reference to it.
  std::promise<Bytes> seen;
  Responder srv([&](const Bytes& q) {
    // A promise takes one value, so a second query reaching the server would throw here.
    seen.set_value(q);
    return framed(Hex(testdata::kAliasAAAA));
  });
  auto q = NewQuery("alias.example.test", kTypeAAAA, 0x4a5b);
  ASSERT_TRUE(q);
  auto got = ExchangeTCP(base::Context::Background(), srv.Dial(), *q);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(seen.get_future().get(), *q);
  ASSERT_EQ(got->answers.size(), 2u);
  // The chain runs alias, www, edge; the second record's target is its end, printed with the
  // root's trailing dot.
  EXPECT_EQ(got->answers[1].target.String(), "edge.cdn.example.net.");
}

TEST(DNSExchangeTCP, RefusesAQueryWithoutOneQuestion) {
  Responder srv([](const Bytes&) { return Bytes{}; });
  Bytes q = *NewQuery("a.example", kTypeA, 1);
  // Bytes 4 and 5 of a DNS header hold the question count, high byte first.
  q[5] = 2;  // claims a second question
  auto got = ExchangeTCP(base::Context::Background(), srv.Dial(), q);
  ASSERT_FALSE(got);
  // The bare 12-byte header with a count of zero parses, so this call gets as far as the check on
  // the number of questions.
  Bytes none(q.begin(), q.begin() + 12);
  none[5] = 0;
  got = ExchangeTCP(base::Context::Background(), srv.Dial(), none);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("один вопрос"), std::string::npos) << got.error().Message();
}

TEST(DNSExchangeTCP, ASilentServerEndsWithTheContext) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Responder srv([released](const Bytes&) {
    released.wait();
    return Bytes{};
  });
  auto q = NewQuery("multi.example.test", kTypeA, 0x4a5b);
  ASSERT_TRUE(q);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto conn = srv.Dial();
  auto f = std::async(std::launch::async, [&, c = ctx] { return ExchangeTCP(c, conn, *q); });
  // This may land before the exchange has registered its hook or while its read is blocked; the
  // result must be ErrCanceled either way.
  cancel();
  auto got = f.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();
  // Lets the callback return. The destructor of srv joins that thread and would otherwise wait for
  // ever.
  release.set_value();
}

TEST(DNSFraming, OverlongMessageIsRefused) {
  Responder srv([](const Bytes&) { return Bytes{}; });
  auto conn = srv.Dial();
  EXPECT_FALSE(WriteTCP(*conn, Bytes(0x10000)));
  // 65535 is the largest length two bytes can hold. The refusal above comes before any byte is
  // written, so the same connection still serves here.
  EXPECT_TRUE(WriteTCP(*conn, Bytes(0xFFFF)));
}

}  // namespace
}  // namespace dns
