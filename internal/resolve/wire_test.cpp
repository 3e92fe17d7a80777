// The wire formats against real servers on loopback: DNS over HTTPS in JSON
// and RFC 8484 form (lib/netio's HTTPS test server), DNS over TCP and the
// spoofing check's UDP query (small responders started here), and what each
// does with damaged, oversized or foreign answers.
#include <gtest/gtest.h>
#include <ldns/ldns.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "internal/netx/netx.h"
#include "internal/resolve/dns_wire.h"
#include "internal/resolve/resolve.h"
#include "internal/trust/trust.h"
#include "lib/base/chan.h"
#include "lib/base/text.h"
#include "lib/netio/http_server.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/https_server.h"

namespace jux::resolve {
namespace {

using base::IPAddr;

// The parse result is dereferenced unchecked, so s must be a valid address literal.
IPAddr wireIp(std::string_view s) { return *base::ParseAddr(s); }

// This is a view, not a copy: the string must outlive the span. A temporary such as a.substr(0, n)
// lasts until the end of the full expression, which is long enough for a call.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An answer to query: the same id and question, with these A records.
struct AnswerOpts {
  // The DNS response code, e.g. 2 for server failure and 3 for no such name.
  int rcode = 0;
  bool aa = false;
  // Added to the query's id and cut to 16 bits, so 0 keeps the id and 1 turns 0xffff into 0.
  int idDelta = 0;    // a foreign id
  std::string owner;  // records' owner; the question's name when empty
  // Each one becomes an A record with a TTL of 60; an empty list gives an answer with no records.
  std::vector<std::string> ips;
  std::string question;  // replaces the question's name
};

// Parses the query and turns that same packet into the response, so the id and the question carry
// over unless an option replaces them. The checks here are EXPECT because gtest's ASSERT macros
// need a function that returns void.
std::string answerFor(const std::string& query, const AnswerOpts& o) {
  ldns_pkt* p = nullptr;
  EXPECT_EQ(ldns_wire2pkt(&p, reinterpret_cast<const uint8_t*>(query.data()), query.size()),
            LDNS_STATUS_OK);
  ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(p), 0);
  char* qname = ldns_rdf2str(ldns_rr_owner(q));
  // Taken before the question may be renamed below: with o.question alone, the records would still
  // carry the name that was asked. The copy also lets the C string be freed at once.
  std::string owner = o.owner.empty() ? qname : o.owner;
  free(qname);
  if (!o.question.empty()) {
    ldns_rdf* n = nullptr;
    ldns_str2rdf_dname(&n, o.question.c_str());
    // ldns_rr_set_owner stores the new pointer without releasing the old name, so that is freed
    // first.
    ldns_rdf_deep_free(ldns_rr_owner(q));
    ldns_rr_set_owner(q, n);
  }
  ldns_pkt_set_qr(p, true);
  ldns_pkt_set_aa(p, o.aa);
  ldns_pkt_set_rcode(p, static_cast<uint8_t>(o.rcode));
  ldns_pkt_set_id(p, static_cast<uint16_t>(ldns_pkt_id(p) + o.idDelta));
  for (const auto& a : o.ips) {
    ldns_rr* rr = nullptr;
    std::string text = owner + " 60 IN A " + a;
    EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK);
    // The packet owns the record from here on, and ldns_pkt_free releases it with the rest.
    ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr);
  }
  uint8_t* wire = nullptr;
  size_t len = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, p, &len), LDNS_STATUS_OK);
  // Copied with its length, since a DNS message is full of zero bytes that would end a C string.
  std::string out(reinterpret_cast<char*>(wire), len);
  free(wire);
  ldns_pkt_free(p);
  return out;
}

TEST(ResolveWire, QueryAndAnswerRoundTrip) {
  // The two bytes of the id differ, so swapped byte order would show in the header check below.
  auto q = buildQuery("Example.COM", 0x1234);
  ASSERT_TRUE(q);
  auto parsed = parseAnswer(bytes(*q));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->response);
  EXPECT_EQ(parsed->id, 0x1234);
  // The name comes back in lower case and with the closing dot, though it was given as
  // "Example.COM".
  EXPECT_EQ(parsed->questions, std::vector<std::string>{"example.com."});
  // Header: id, flags with only RD, one question.
  EXPECT_EQ(q->substr(0, 6), std::string("\x12\x34\x01\x00\x00\x01", 6));

  auto a = answerFor(*q, {.aa = true, .ips = {"198.51.100.1", "198.51.100.2"}});
  auto ans = parseAnswer(bytes(a));
  ASSERT_TRUE(ans);
  EXPECT_TRUE(ans->response);
  EXPECT_TRUE(ans->authoritative);
  EXPECT_EQ(ans->a, (Addrs{wireIp("198.51.100.1"), wireIp("198.51.100.2")}));
  // The name is given here without the dot that the parsed question has, and still matches. The
  // two refusals below change one thing each: the id by one, then the name.
  EXPECT_TRUE(matchAnswer(*ans, "example.com", 0x1234));
  EXPECT_FALSE(matchAnswer(*ans, "example.com", 0x1235));
  EXPECT_FALSE(matchAnswer(*ans, "other.com", 0x1234));

  // Every cut of a good answer is refused, never read past its end.
  for (size_t n = 0; n < a.size(); ++n) {
    // n runs from 0, the empty message, to one byte short of the whole.
    EXPECT_FALSE(parseAnswer(bytes(a.substr(0, n)))) << n;
  }
}

TEST(ResolveWire, NamesAreQualifiedInternationalAndBounded) {
  // International labels are turned into their ASCII form one by one, and the closing dot is
  // added. The next line shows that a name which already has the dot gets no second one.
  EXPECT_EQ(*queryName("пример.рф"), "xn--e1afmkfd.xn--p1ai.");
  EXPECT_EQ(*queryName("a.example."), "a.example.");
  std::string label(63, 'a');
  std::string longName = label + "." + label + "." + label + "." + label;  // 255 with the dot
  // The cut to 253 characters leaves labels of 63, 63, 63 and 61. With a length byte for each and
  // the closing zero that makes 255 bytes on the wire, the most DNS allows.
  EXPECT_TRUE(buildQuery(longName.substr(0, 253), 1));
  // The extra letter makes the last label 64 long as well as the whole name too long.
  EXPECT_FALSE(buildQuery(longName + "a", 1));
  EXPECT_FALSE(buildQuery(std::string(64, 'a') + ".example", 1));  // a label over 63
}

// A DNS-over-TCP server on loopback whose every answer a function makes from
// the query (raw bytes, sent with or without the length prefix).
class TCPResponder {
 public:
  using Fn = std::function<std::string(const std::string& query)>;
  // Port 0 lets the system pick a free port, which Address() then reports. The thread starts last
  // because it uses listener_ at once. It serves one connection at a time and reads one query from
  // each, so a handler that blocks holds up every later client.
  explicit TCPResponder(Fn fn) : fn_(std::move(fn)) {
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::jthread([this] {
      for (;;) {
        auto c = listener_->Accept(base::Context::Background());
        // Accept fails once the destructor has closed the listener, and that is how the thread
        // ends.
        if (!c) return;
        uint8_t len[2];
        // A client that hangs up early costs its own connection; the loop goes on to the next one.
        if (!netio::ReadFull(**c, len)) continue;
        // The length prefix is big-endian: bytes 0x01 0x2c announce a query of 300 bytes.
        std::string q((len[0] << 8) | len[1], '\0');
        if (!netio::ReadFull(**c, {reinterpret_cast<uint8_t*>(q.data()), q.size()})) continue;
        (void)(*c)->Write(fn_(q));
        (void)(*c)->Close();
      }
    });
  }
  // Closing the listener ends the accept loop, and the join follows when thread_ is destroyed. A
  // handler must therefore have returned, or be about to, when this runs.
  ~TCPResponder() { (void)listener_->Close(); }
  std::string Address() const { return listener_->Addr().address; }

  // Puts the two-byte length in front, high byte first. The prefix holds 16 bits, so msg may be at
  // most 65535 bytes long.
  static std::string Framed(const std::string& msg) {
    std::string out;
    out.push_back(static_cast<char>(msg.size() >> 8));
    out.push_back(static_cast<char>(msg.size() & 0xff));
    return out + msg;
  }

 private:
  Fn fn_;
  std::unique_ptr<netio::Listener> listener_;
  // Declared last so that it is destroyed, and so joined, first, while fn_ and listener_ still
  // exist for the running thread.
  std::jthread thread_;
};

// Each case is one server behaviour. An answer counts when its framing is whole, it parses, it is
// marked as a response, and its id and question are those of the query. An answer without
// addresses is then a success with an empty list, not an error.
TEST(ResolveTCP, AnswersAndRefusals) {
  struct Case {
    std::string name;
    TCPResponder::Fn fn;
    bool ok;
    Addrs want;
  } cases[] = {
      {"two addresses",
       [](const std::string& q) {
         return TCPResponder::Framed(answerFor(q, {.ips = {"198.51.100.1", "198.51.100.2"}}));
       },
       true,
       {wireIp("198.51.100.1"), wireIp("198.51.100.2")}},
      // The response code is not looked at: the answer's addresses count.
      {"no such name",
       [](const std::string& q) { return TCPResponder::Framed(answerFor(q, {.rcode = 3})); },
       true,
       {}},
      {"server failure with an address",
       [](const std::string& q) {
         return TCPResponder::Framed(answerFor(q, {.rcode = 2, .ips = {"198.51.100.3"}}));
       },
       true,
       {wireIp("198.51.100.3")}},
      {"foreign id",
       [](const std::string& q) {
         // The question and the record are right, so the refusal rests on the id alone.
         return TCPResponder::Framed(answerFor(q, {.idDelta = 1, .ips = {"198.51.100.1"}}));
       },
       false},
      {"another question",
       [](const std::string& q) {
         // Here the id is right and the message is well formed, so the refusal rests on the
         // question.
         return TCPResponder::Framed(answerFor(
             q, {.owner = "evil.example.", .ips = {"198.51.100.1"}, .question = "evil.example."}));
       },
       false},
      {"the query echoed back", [](const std::string& q) { return TCPResponder::Framed(q); },
       false},
      {"truncated message",
       [](const std::string& q) {
         // The prefix still announces the full length, but the connection closes three bytes short
         // of it.
         std::string a = TCPResponder::Framed(answerFor(q, {.ips = {"198.51.100.1"}}));
         return a.substr(0, a.size() - 3);
       },
       false},
      {"length prefix over the message",
       [](const std::string& q) {
         std::string a = answerFor(q, {.ips = {"198.51.100.1"}});
         // The prefix promises 65535 bytes and the connection closes after the few that exist.
         return std::string("\xff\xff", 2) + a;
       },
       false},
      {"garbage", [](const std::string&) { return TCPResponder::Framed(std::string(40, '\x7f')); },
       false},
      {"closed at once", [](const std::string&) { return std::string(); }, false},
  };
  for (const auto& c : cases) {
    TCPResponder srv(c.fn);
    auto fn = tcpDNS(srv.Address(), [](base::Duration d) { return netx::Dialer(d); });
    // Ten seconds of real time is a guard against a hang; the cases themselves end when the server
    // closes the connection.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto got = fn(ctx, "host.example");
    cancel();
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_TRUE(base::HasPrefix(got.error().Message(), "resolve: DNS через TCP " + srv.Address()))
          << got.error().Message();
    }
  }
}

TEST(ResolveTCP, ASilentServerEndsWithTheContext) {
  std::promise<void> release;
  // A shared future can be copied, which the lambda needs to be stored in a std::function.
  auto released = release.get_future().share();
  TCPResponder srv([released](const std::string&) {
    // Blocks the server's thread with the connection open, so the client sees neither an answer
    // nor an end of stream.
    released.wait();
    return std::string();
  });
  auto fn = tcpDNS(srv.Address(), [](base::Duration d) { return netx::Dialer(d); });
  base::ManualClock clock;
  // The deadline is set on the manual clock before the lookup starts. Advancing the clock later
  // therefore reaches it, however far the lookup has got by then.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSourceTimeout, clock);
  auto f = std::async(std::launch::async, [&, c = ctx] { return fn(c, "host.example"); });
  // A short real wait shows that the lookup does not give up before the clock moves.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(kSourceTimeout);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = f.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << got.error().Message();
  // This must come before srv goes out of scope: its destructor joins the thread, which is still
  // waiting in the handler.
  release.set_value();
  cancel();
}

// The HTTPS test server answering both DNS-over-HTTPS forms. What it sends is
// set per test; what it was asked is recorded.
class DoHServer {
 public:
  // With status 200 and an empty body, a POST gets a DNS message built from wire; in other cases
  // body is sent as it stands. An empty contentType means that the handler sets no such header.
  struct Reply {
    int status = 200;
    std::string contentType;
    std::string body;  // JSON form: the body; wire form: empty means answerFor(query)
    AnswerOpts wire;
  };

  explicit DoHServer(std::string listen = "127.0.0.1:0") {
    // The server's handlers may outlive it for a moment: they share the state.
    auto s = netio::nettest::HTTPSServer::Start(
        [st = st_](netio::ResponseWriter& w, const netio::ServerRequest& r) { serve(*st, w, r); },
        std::move(listen));
    EXPECT_TRUE(s) << s.error().Message();
    srv_ = std::move(*s);
  }
  // Handlers run on the server's own threads, so the reply is swapped under the lock and applies
  // to requests handled after this.
  void Set(Reply r) {
    std::lock_guard lk(st_->mu);
    st_->reply = std::move(r);
  }
  netio::nettest::HTTPSServer& Server() { return *srv_; }
  // Tests join this to a host name that does not resolve, to form the URL of a service reached by
  // a fixed address.
  std::string Port() const { return base::SplitHostPort(srv_->Address())->second; }
  netio::ServerRequest Last() {
    std::lock_guard lk(st_->mu);
    return st_->last;
  }

 private:
  struct state {
    std::mutex mu;  // guards reply and last
    Reply reply;
    netio::ServerRequest last;
  };

  // Records the request and copies the reply under one lock, then builds and sends the answer
  // without it, so a slow client does not block Set or Last.
  static void serve(state& st, netio::ResponseWriter& w, const netio::ServerRequest& r) {
    Reply rep;
    {
      std::lock_guard lk(st.mu);
      st.last = r;
      // The stored copy outlives the request, so it gets an empty context in place of the
      // request's own.
      st.last.ctx = base::Context();
      rep = st.reply;
    }
    std::string body = rep.body;
    if (r.method == "POST" && body.empty() && rep.status == 200) body = answerFor(r.body, rep.wire);
    // Headers have to be in place before WriteHeader sends them.
    if (!rep.contentType.empty()) w.header().Set("Content-Type", rep.contentType);
    w.WriteHeader(rep.status);
    (void)w.Write(body);
  }

  std::shared_ptr<state> st_ = std::make_shared<state>();
  std::unique_ptr<netio::nettest::HTTPSServer> srv_;
};

// Kept are records of type 1 whose data parses as an address, in their order: the first case drops
// the type 5 record and "not an ip", and trims the spaces around 198.51.100.5. Neither HTTP status
// 500 nor a non-zero Status discards the addresses. A member of the wrong JSON type fails the
// whole answer, while a missing Answer means no addresses.
TEST(ResolveDoHJSON, ReadsTypeOneAnswersWhateverTheStatus) {
  DoHServer srv;
  auto fn = dohJSON(srv.Server().URL() + "/dns-query?type=A&name=", netx::DialContext,
                    srv.Server().ClientTLS(), nullptr);
  struct Case {
    std::string name;
    DoHServer::Reply reply;
    bool ok;
    Addrs want;
  } cases[] = {
      {"answers",
       {200, "application/dns-json",
        R"({"Status":0,"Answer":[{"type":5,"data":"cname.example."},)"
        R"({"type":1,"data":" 198.51.100.5 "},{"type":1,"data":"not an ip"},)"
        R"({"type":1,"data":"198.51.100.6"}]})"},
       true,
       {wireIp("198.51.100.5"), wireIp("198.51.100.6")}},
      {"refusal", {200, "application/dns-json", R"({"Status":3})"}, true, {}},
      {"error status with answers",
       {500, "application/json", R"({"Status":2,"Answer":[{"type":1,"data":"198.51.100.7"}]})"},
       true,
       {wireIp("198.51.100.7")}},
      {"portal page", {200, "text/html", "<html><body>Доступ ограничен</body></html>"}, false},
      {"status as text", {200, "application/dns-json", R"({"Status":"0"})"}, false},
      {"answer not a list", {200, "application/dns-json", R"({"Answer":{"type":1}})"}, false},
      {"not an object", {200, "application/dns-json", R"([1,2])"}, false},
      {"cut short", {200, "application/dns-json", R"({"Status":0,"Answer":[{"type":1,)"}, false},
      {"over the limit",
       {200, "application/dns-json",
        R"({"Status":0,"Comment":")" + std::string(kJSONLimit, 'x') +
            R"(","Answer":[{"type":1,"data":"198.51.100.8"}]})"},
       false},
      {"bytes after the value",
       {200, "application/dns-json",
        R"({"Answer":[{"type":1,"data":"198.51.100.9"}]} <html>)" + std::string(kJSONLimit, 'x')},
       true,
       {wireIp("198.51.100.9")}},
      {"a value ending at the limit",
       {200, "application/dns-json",
        [] {
          // The padding makes the value exactly kJSONLimit bytes long: the head, then kJSONLimit
          // minus the head minus 2 letters, then the two closing characters. The word after it
          // lies past the limit and must not spoil the value.
          std::string head = R"({"Answer":[{"type":1,"data":"198.51.100.10"}],"Pad":")";
          std::string v = head + std::string(kJSONLimit - head.size() - 2, 'x') + "\"}";
          return v + "trailing";
        }()},
       true,
       {wireIp("198.51.100.10")}},
  };
  for (const auto& c : cases) {
    srv.Set(c.reply);
    auto got = fn(base::Context::Background(), "host.example");
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // This is the request of the last case; the server keeps just the latest one.
  auto last = srv.Last();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.path, "/dns-query");
  EXPECT_EQ(last.raw_query, "type=A&name=host.example");
  EXPECT_EQ(last.header.Get("Accept"), "application/dns-json");

  // The name goes as the caller spelled it, query-escaped.
  srv.Set({200, "application/dns-json", "{}"});
  ASSERT_TRUE(fn(base::Context::Background(), "Пример.рф"));
  // The capital П goes out as %D0%9F: the JSON form neither lowers the case nor converts the name
  // to its ASCII form.
  EXPECT_EQ(srv.Last().raw_query, "type=A&name=%D0%9F%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84");
}

TEST(ResolveDoHJSON, RefusesACertificateForAnotherHost) {
  DoHServer srv;
  // The reply set below is a good one, so the failure can come from the certificate's host name
  // and not from the body.
  srv.Server().SetChain("", {.hosts = {"other.example"}});
  auto fn = dohJSON(srv.Server().URL() + "/dns-query?type=A&name=", netx::DialContext,
                    srv.Server().ClientTLS(), nullptr);
  srv.Set({200, "application/dns-json", R"({"Answer":[{"type":1,"data":"198.51.100.5"}]})"});
  EXPECT_FALSE(fn(base::Context::Background(), "host.example"));
}

// url gives the host for the certificate check and the path, while at is the address actually
// connected to, an IPv6 one without brackets.
LookupFunc ownPoint(DoHServer& srv, const std::string& url, const std::string& at) {
  return dohWire(
      url, wireIp(at), [](base::Duration d) { return netx::Dialer(d); }, srv.Server().ClientTLS(),
      nullptr);
}

TEST(ResolveDoHWire, OwnPointAnswersAtItsFixedAddress) {
  DoHServer srv;
  // The host does not resolve: the connection goes to the given IP, and the
  // certificate is still checked against the host.
  std::string url = "https://doh.invalid:" + srv.Port() + "/dns-query";
  auto fn = ownPoint(srv, url, "127.0.0.1");
  srv.Set({.contentType = "application/dns-message", .wire = {.ips = {"198.51.100.9"}}});
  auto got = fn(base::Context::Background(), "host.example");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Addrs{wireIp("198.51.100.9")});
  auto last = srv.Last();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.header.Get("Content-Type"), "application/dns-message");
  EXPECT_EQ(last.header.Get("Accept"), "application/dns-message");
  // The parser reads queries as well as answers, so it can check what the client sent. The id is
  // 0, as RFC 8484 advises, so that equal queries have equal bytes.
  auto q = parseAnswer(bytes(last.body));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, 0);
  EXPECT_EQ(q->questions, std::vector<std::string>{"host.example."});

  // Neither the response code nor the id is checked; no A records, no addresses.
  srv.Set({.contentType = "application/dns-message; charset=binary",
           .wire = {.rcode = 2, .idDelta = 7}});
  got = fn(base::Context::Background(), "host.example");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());

  // Nor the content type: any 200 body is read as a DNS message.
  for (std::string type : {"", "text/plain", "application/dns-json"}) {
    // With the empty type the handler sets no Content-Type, so an absent header is covered too.
    srv.Set({.contentType = type, .wire = {.ips = {"198.51.100.11"}}});
    got = fn(base::Context::Background(), "host.example");
    ASSERT_TRUE(got) << type << ": " << got.error().Message();
    EXPECT_EQ(*got, Addrs{wireIp("198.51.100.11")}) << type;
  }

  srv.Server().SetChain("doh.invalid", {.hosts = {"other.example"}});
  // A new function is built for this, so that no connection opened under the earlier chain can
  // carry the request.
  EXPECT_FALSE(ownPoint(srv, url, "127.0.0.1")(base::Context::Background(), "host.example"));
}

TEST(ResolveDoHWire, OwnPointRefusesTheNationalAuthority) {
  DoHServer srv;
  srv.Set({.contentType = "application/dns-message", .wire = {.ips = {"198.51.100.9"}}});
  std::string url = "https://doh.invalid:" + srv.Port() + "/dns-query";
  Options o;
  // Captures srv by reference; srv is declared before the resolver and so outlives it.
  o.tls = [&srv] { return srv.Server().ClientTLS(); };
  Resolver r(o);
  r.SetOwnDoH({{url, "127.0.0.1"}});
  ASSERT_EQ(r.ownFuncs().size(), 1u);
  // A first lookup through the ordinary chain proves that the setup works, so the failure below
  // can be put down to the new chain.
  auto got = r.ownFuncs()[0](base::Context::Background(), "host.example");
  ASSERT_TRUE(got) << got.error().Message();

  // The certificate names the right host, so what changes is the name of the intermediate
  // authority. The last check asks for that particular error, since a plain handshake failure
  // would not prove the point.
  srv.Server().SetChain(
      "doh.invalid", {.hosts = {"doh.invalid"}, .intermediates = {{"Russian Trusted Sub CA", ""}}});
  r.SetOwnDoH({});
  r.SetOwnDoH({{url, "127.0.0.1"}});  // fresh clients, fresh handshakes
  got = r.ownFuncs()[0](base::Context::Background(), "host.example");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), trust::ErrStateCert)) << got.error().Message();
}

TEST(ResolveDoHWire, OwnPointOverIPv6) {
  // The listener's address needs brackets to set the port apart, while the lookup function takes
  // the bare "::1".
  DoHServer srv("[::1]:0");
  auto fn = ownPoint(srv, "https://doh6.invalid:" + srv.Port() + "/q", "::1");
  srv.Set({.contentType = "application/dns-message", .wire = {.ips = {"198.51.100.10"}}});
  auto got = fn(base::Context::Background(), "host.example");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Addrs{wireIp("198.51.100.10")});
}

TEST(ResolveDoHWire, RefusalsAreTheSourcesErrors) {
  DoHServer srv;
  std::string url = "https://doh.invalid:" + srv.Port() + "/dns-query";
  auto fn = ownPoint(srv, url, "127.0.0.1");
  // Id 0 is what the client sends. The truncated case below cuts two bytes off this message.
  std::string good = answerFor(*buildQuery("host.example", 0), {.ips = {"198.51.100.1"}});
  struct Case {
    std::string name;
    DoHServer::Reply reply;
    // When this is empty, the case asks for a failure with any text, as the wording then comes
    // from the parser.
    std::string text;  // the error's text, when fixed
  } cases[] = {
      {"forbidden", {403, "application/dns-message", "x"}, "doh " + url + ": код 403"},
      {"portal page", {200, "text/html", "<html>" + std::string(200, 'x') + "</html>"}, ""},
      {"truncated", {200, "application/dns-message", good.substr(0, good.size() - 2)}, ""},
      {"one byte", {200, "application/dns-message", std::string(1, '\0')}, ""},
  };
  for (auto& c : cases) {
    srv.Set(c.reply);
    auto got = fn(base::Context::Background(), "host.example");
    ASSERT_FALSE(got) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().Message(), c.text) << c.name;
    }
  }
}

TEST(ResolveDoHJSON, LookupThroughTheConfiguredServices) {
  DoHServer srv;
  srv.Set({200, "application/dns-json", R"({"Answer":[{"type":1,"data":"198.51.100.21"}]})"});
  TCPResponder tcp([](const std::string& q) {
    return TCPResponder::Framed(answerFor(q, {.ips = {"198.51.100.22"}}));
  });
  Options o;
  o.tls = [&srv] { return srv.Server().ClientTLS(); };
  o.system = [](const base::Context&, const std::string&) -> base::Result<Addrs> {
    return Addrs{wireIp("127.0.0.1")};  // a lying system resolver
  };
  // The server replies alike on any path, so one instance stands for both JSON services.
  o.json1URL = srv.Server().URL() + "/dns-query?type=A&name=";
  o.json2URL = srv.Server().URL() + "/resolve?type=A&name=";
  o.tcp1Server = o.tcp2Server = tcp.Address();
  Resolver r(o);
  auto got = r.Lookup(base::Context::Background(), "blocked.example");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Addrs{wireIp("198.51.100.21")});
  EXPECT_EQ(r.cached("blocked.example", true), Addrs{wireIp("198.51.100.21")});
}

// A UDP DNS server on loopback for the spoofing check: each datagram that
// comes in is handed to a function whose answers (any number) go back.
class UDPResponder {
 public:
  using Fn = std::function<std::vector<std::string>(const std::string& query)>;
  explicit UDPResponder(Fn fn) : fn_(std::move(fn)) {
    auto pc = netio::ListenPacket("udp", "127.0.0.1:0");
    EXPECT_TRUE(pc);
    pc_ = std::move(*pc);
    thread_ = std::jthread([this] {
      std::vector<uint8_t> buf(2048);
      for (;;) {
        // Fails once the destructor has closed the socket, which ends the thread.
        auto r = pc_->ReadFrom(buf);
        if (!r) return;
        // Copies just the received bytes; the rest of the buffer may hold an earlier, longer
        // datagram.
        std::string q(reinterpret_cast<char*>(buf.data()), r->first);
        // Signalled before the answers are made, so WaitQuery also works for a function that sends
        // nothing back.
        got_.TrySend(1);
        for (const auto& a : fn_(q)) (void)pc_->WriteTo(bytes(a), r->second);
      }
    });
  }
  ~UDPResponder() { (void)pc_->Close(); }
  std::string Address() const { return pc_->LocalAddr().address; }
  // Waits in real time, for up to ten seconds, and returns false when no query came.
  bool WaitQuery() { return got_.RecvFor(std::chrono::seconds(10)).has_value(); }

 private:
  Fn fn_;
  netio::PacketConnPtr pc_;
  base::Chan<int> got_{16};
  // Last again, so that the join comes before the socket, the channel and the function are
  // destroyed.
  std::jthread thread_;
};

// The good message stands first, and the zeros make the body longer than the limit by exactly that
// message's length. Cutting the body at the limit loses only padding, and the padding that remains
// must not make the message unreadable.
TEST(ResolveDoHWire, OnlyTheFirst65535BytesAreRead) {
  DoHServer srv;
  auto fn = ownPoint(srv, "https://doh.invalid:" + srv.Port() + "/dns-query", "127.0.0.1");
  std::string good = answerFor(*buildQuery("host.example", 0), {.ips = {"198.51.100.1"}});
  srv.Set({200, "application/dns-message", good + std::string(kWireLimit, '\0')});
  auto got = fn(base::Context::Background(), "host.example");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Addrs{wireIp("198.51.100.1")});
}

TEST(ResolveSpoof, Verdicts) {
  const Addrs real{wireIp("104.21.1.1"), wireIp("172.67.1.1")};
  auto none = [](const base::Context&, const std::string&) -> base::Result<Addrs> {
    return base::Fail(base::Error::New("doh down"));
  };
  auto answers = [](Addrs a) {
    return [a](const base::Context&, const std::string& name) -> base::Result<Addrs> {
      // Checks on each call that the encrypted lookup asks for the probe name, as a comparison
      // over different names would mean nothing.
      EXPECT_EQ(name, kProbeName);
      return a;
    };
  };
  auto udp = [](AnswerOpts o) {
    return [o](const std::string& q) { return std::vector<std::string>{answerFor(q, o)}; };
  };
  struct Case {
    std::string name;
    LookupFunc json1, json2;
    UDPResponder::Fn udp;
    bool spoofed;
    std::string text;
  } cases[] = {
      {"no DoH answer", none, answers({}), udp({.ips = {"10.10.34.34"}}), false,
       "не с чем сверить: DoH не ответил"},
      {"domain said not to exist", answers(real), none, udp({.rcode = 3, .aa = true}), true,
       "провайдер подменяет DNS: на заблокированный домен «домена нет» (aa=true), настоящие "
       "адреса знает только DoH"},
      {"one address shared", none, answers(real), udp({.ips = {"10.10.34.34", "172.67.1.1"}}),
       false, "подмены DNS не видно"},
      {"other addresses", answers(real), answers({wireIp("9.9.9.9")}),
       udp({.ips = {"10.10.34.34"}}), true,
       "провайдер подменяет DNS: адреса [10.10.34.34] вместо [104.21.1.1 172.67.1.1]"},
      {"no addresses at all", answers(real), none, udp({}), true,
       "провайдер подменяет DNS: адреса [] вместо [104.21.1.1 172.67.1.1]"},
      {"the first datagram is the answer, whatever its id", answers(real), none,
       [](const std::string& q) {
         return std::vector<std::string>{answerFor(q, {.idDelta = 1, .ips = {"10.1.1.1"}}),
                                         answerFor(q, {.ips = {"104.21.1.1"}})};
       },
       true, "провайдер подменяет DNS: адреса [10.1.1.1] вместо [104.21.1.1 172.67.1.1]"},
      {"garbage", answers(real), none,
       [](const std::string&) { return std::vector<std::string>{std::string(5, 'x')}; }, false,
       "обычный DNS к 1.1.1.1 не отвечает: resolve: ответ DNS не разобран: "},
  };
  for (const auto& c : cases) {
    UDPResponder srv(c.udp);
    Options o;
    o.json1 = c.json1;
    o.json2 = c.json2;
    o.spoofServer = srv.Address();
    Resolver r(o);
    Spoof s = r.CheckSpoof(base::Context::Background());
    EXPECT_EQ(s.spoofed, c.spoofed) << c.name;
    // Just the start is compared, because the garbage case ends in the parser's own words.
    EXPECT_TRUE(base::HasPrefix(s.text, c.text)) << c.name << ": " << s.text;
  }
}

TEST(ResolveSpoof, LostUDPAnswerEndsAtTheLimit) {
  // The query is received and signalled, but no datagram goes back.
  UDPResponder srv([](const std::string&) { return std::vector<std::string>{}; });
  base::ManualClock clock;
  Options o;
  o.clock = &clock;
  o.json1 = [](const base::Context&, const std::string&) -> base::Result<Addrs> {
    return Addrs{wireIp("104.21.1.1")};
  };
  o.json2 = o.json1;
  o.spoofServer = srv.Address();
  Resolver r(o);
  auto f =
      std::async(std::launch::async, [&] { return r.CheckSpoof(base::Context::Background()); });
  // The clock may move only once the query is out. Were it advanced before the limit was set, the
  // limit would count from the later time and not run out.
  ASSERT_TRUE(srv.WaitQuery());
  clock.Advance(kSpoofTimeout);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Spoof s = f.get();
  // Silence is not taken as proof of spoofing; it gets a text of its own.
  EXPECT_FALSE(s.spoofed);
  EXPECT_EQ(s.text, "обычный DNS к 1.1.1.1 не отвечает: context deadline exceeded");
}

}  // namespace
}  // namespace jux::resolve
