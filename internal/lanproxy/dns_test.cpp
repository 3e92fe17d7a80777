// lookupVia against a DNS-over-TCP server on loopback that answers with
// replies captured from a real server, as they came or altered.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/lanproxy/lanproxy.h"
#include "lib/dns/dns.h"
#include "lib/dns/testing/captures.h"
#include "lib/netio/socket.h"

namespace jux::lanproxy {
namespace {

using dns::testdata::Bytes;
using dns::testdata::Hex;

// A captured reply (made to ID 0x4a5b) given the ID of query, plus delta.
Bytes captured(std::string_view hex, const Bytes& query, int delta = 0) {
  Bytes b = Hex(hex);
  // The sum is cut to 16 bits, so an ID of 0xffff with delta 1 wraps to 0 and still differs from
  // the query's.
  uint16_t id = static_cast<uint16_t>((query[0] << 8 | query[1]) + delta);
  b[0] = static_cast<uint8_t>(id >> 8);
  b[1] = static_cast<uint8_t>(id);
  return b;
}

// Relies on a query that ends with its one question: the last four bytes are type and class, high
// byte first, so the type starts at size - 4.
uint16_t qtypeOf(const Bytes& query) {
  return static_cast<uint16_t>(query[query.size() - 4] << 8 | query[query.size() - 3]);
}

// Answers each query over TCP with what reply makes of it.
class DnsPeer {
 public:
  using Reply = std::function<Bytes(const Bytes& query)>;
  explicit DnsPeer(Reply reply) : reply_(std::move(reply)) {
    // Port 0 lets the system pick a free port, which Address then reports; the listener must exist
    // before the thread that accepts on it.
    listener_ = std::move(*netio::Listen("tcp", "127.0.0.1:0"));
    thread_ = std::jthread([this] {
      for (;;) {
        auto c = listener_->Accept(base::Context::Background());
        if (!c) return;
        auto q = dns::ReadTCP(**c);
        // Twelve header bytes and four of type and class make 16; a shorter message gets no reply,
        // only a close.
        if (q && q->size() >= 16) (void)dns::WriteTCP(**c, reply_(*q));
        (void)(*c)->Close();
      }
    });
  }
  // Closing the listener makes Accept fail and ends the loop, which the join in thread_'s
  // destructor waits for.
  ~DnsPeer() { (void)listener_->Close(); }
  std::string Address() const { return listener_->Addr().address; }

 private:
  Reply reply_;
  std::unique_ptr<netio::Listener> listener_;
  // Declared last so that it is destroyed, and so joined, first, while reply_ and listener_ still
  // exist.
  std::jthread thread_;
};

std::vector<std::string> texts(const std::vector<base::IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

// The peer picks its reply by query type, so the expected list shows A before AAAA and each
// reply's own order kept, .12 ahead of .11.
TEST(LanProxyLookup, CapturedRepliesInTheServersOrder) {
  DnsPeer srv([](const Bytes& q) {
    return captured(qtypeOf(q) == dns::kTypeA ? dns::testdata::kMultiA : dns::testdata::kMultiAAAA,
                    q);
  });
  auto got = lookupVia(base::Context::Background(), netio::SystemDialer(), srv.Address(),
                       "multi.example.test");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"192.0.2.12", "192.0.2.11", "192.0.2.13",
                                                   "2001:db8::11", "2001:db8::12"}));
}

// Each case sends the same reply to the A and the AAAA query; lookupVia then reports the A error,
// so err describes that one.
TEST(LanProxyLookup, RepliesThatDoNotAnswerAreRefused) {
  struct Case {
    std::string name;
    std::string host;
    DnsPeer::Reply reply;
    std::string err;
  } cases[] = {
      {"another ID", "multi.example.test",
       [](const Bytes& q) { return captured(dns::testdata::kMultiA, q, 1); },
       "lanproxy: испорченный ответ DNS: dns: ответ с чужим номером запроса"},
      {"another question", "multi.example.test",
       [](const Bytes& q) { return captured(dns::testdata::kTXT, q); },
       "lanproxy: испорченный ответ DNS: dns: ответ не на тот вопрос"},
      {"cut answers", "multi.example.test",
       [](const Bytes& q) {
         // Dropping two bytes cuts into the third answer, which is why the error names record 3 of
         // 3.
         Bytes b = captured(dns::testdata::kMultiA, q);
         b.resize(b.size() - 2);
         return b;
       },
       "lanproxy: испорченный ответ DNS: dns: запись ответа 3 из 3"},
      {"name error", "soa.example.test",
       [](const Bytes& q) { return captured(dns::testdata::kNXDomainSOA, q); }, "no such host"},
      {"an empty reply", "multi.example.test", [](const Bytes&) { return Bytes{}; },
       "lanproxy: испорченный ответ DNS: dns: сообщение короче заголовка"},
  };
  for (const auto& c : cases) {
    DnsPeer srv(c.reply);
    auto got = lookupVia(base::Context::Background(), netio::SystemDialer(), srv.Address(), c.host);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Message().find(c.err), std::string::npos)
        << c.name << ": " << got.error().Message();
  }
}

// The names are empty, the root, one with an empty label and one with a 64-byte label, where DNS
// allows 63.
TEST(LanProxyLookup, NamesThatCannotBeAskedFailBeforeAnyDial) {
  int dials = 0;
  netio::Dialer d = [&](const base::Context&, std::string_view,
                        std::string_view) -> base::Result<netio::ConnPtr> {
    dials++;
    return base::Fail(base::Error::New("no dial"));
  };
  for (const std::string& name :
       std::vector<std::string>{"", ".", "a..example", std::string(64, 'a') + ".example"}) {
    auto got = lookupVia(base::Context::Background(), d, "127.0.0.1:53", name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Message(), "lanproxy: неверное имя") << name;
  }
  EXPECT_EQ(dials, 0);
}

}  // namespace
}  // namespace jux::lanproxy
