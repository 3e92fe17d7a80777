// Name lookup for the proxy's clients: DNS over TCP (two-byte length prefix)
// to one server, every connection dialled through the node's path, so names
// resolve as the node sees them and nothing leaks past the tunnel.
#include <random>

#include "internal/lanproxy/lanproxy.h"

namespace jux::lanproxy {

namespace {

constexpr uint16_t kTypeA = 1, kTypeAAAA = 28;

base::Result<std::string> buildQuery(std::string_view name, uint16_t id, uint16_t qtype) {
  std::string q;
  auto put16 = [&](uint16_t v) {
    q.push_back(static_cast<char>(v >> 8));
    q.push_back(static_cast<char>(v & 0xff));
  };
  put16(id);
  put16(0x0100);  // recursion desired
  put16(1);
  put16(0);
  put16(0);
  put16(0);
  std::string_view n = name;
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  if (n.empty() || n.size() > 253) return base::Fail(base::Error::New("lanproxy: неверное имя"));
  while (!n.empty()) {
    auto dot = n.find('.');
    std::string_view label = n.substr(0, dot);
    if (label.empty() || label.size() > 63)
      return base::Fail(base::Error::New("lanproxy: неверное имя"));
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
    n = dot == std::string_view::npos ? std::string_view() : n.substr(dot + 1);
  }
  q.push_back(0);
  put16(qtype);
  put16(1);
  return q;
}

struct Parser {
  std::span<const uint8_t> m;
  size_t pos = 0;
  bool ok = true;
  uint16_t u16() {
    if (pos + 2 > m.size()) {
      ok = false;
      return 0;
    }
    uint16_t v = static_cast<uint16_t>((m[pos] << 8) | m[pos + 1]);
    pos += 2;
    return v;
  }
  void skipName() {
    while (ok) {
      if (pos >= m.size()) {
        ok = false;
        return;
      }
      uint8_t len = m[pos];
      if ((len & 0xc0) == 0xc0) {
        pos += 2;
        return;
      }
      pos += 1 + len;
      if (len == 0) return;
    }
  }
};

base::Result<std::vector<base::IPAddr>> parseAnswer(std::span<const uint8_t> msg, uint16_t id,
                                                    uint16_t qtype) {
  auto bad = base::Error::New("lanproxy: испорченный ответ DNS");
  Parser p{msg};
  uint16_t gotID = p.u16();
  uint16_t flags = p.u16();
  uint16_t qd = p.u16(), an = p.u16();
  p.u16();
  p.u16();
  if (!p.ok || gotID != id || !(flags & 0x8000)) return base::Fail(bad);
  int rcode = flags & 0xf;
  if (rcode == 3) return base::Fail(base::Error::New("no such host"));
  if (rcode != 0) return base::Fail(base::Errorf("lanproxy: сервер DNS ответил кодом {}", rcode));
  for (int i = 0; i < qd && p.ok; i++) {
    p.skipName();
    p.u16();
    p.u16();
  }
  std::vector<base::IPAddr> out;
  for (int i = 0; i < an && p.ok; i++) {
    p.skipName();
    uint16_t type = p.u16();
    p.u16();
    p.u16();
    p.u16();
    uint16_t len = p.u16();
    if (!p.ok || p.pos + len > msg.size()) return base::Fail(bad);
    if (type == qtype && ((type == kTypeA && len == 4) || (type == kTypeAAAA && len == 16)))
      out.push_back(base::IPAddr::FromBytes(msg.subspan(p.pos, len)));
    p.pos += len;
  }
  if (!p.ok) return base::Fail(bad);
  return out;
}

base::Result<std::vector<base::IPAddr>> ask(const base::Context& ctx, const netio::Dialer& d,
                                            std::string_view dns, std::string_view name,
                                            uint16_t qtype) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  uint16_t id = static_cast<uint16_t>(rng());
  ASSIGN_OR_RETURN(std::string q, buildQuery(name, id, qtype));
  ASSIGN_OR_RETURN(netio::ConnPtr c, d(ctx, "tcp", dns));
  // A cancelled lookup must not leave the read waiting.
  auto watch = ctx.OnDone([raw = c.get()] { raw->Close(); });
  base::ScopedCancel unwatch([&] { ctx.RemoveOnDone(watch); });
  std::string framed;
  framed.push_back(static_cast<char>(q.size() >> 8));
  framed.push_back(static_cast<char>(q.size() & 0xff));
  framed += q;
  RETURN_IF_ERROR(c->Write(framed));
  std::array<uint8_t, 2> lenb;
  RETURN_IF_ERROR(netio::ReadFull(*c, lenb));
  std::vector<uint8_t> msg((lenb[0] << 8) | lenb[1]);
  RETURN_IF_ERROR(netio::ReadFull(*c, msg));
  ctx.RemoveOnDone(watch);
  c->Close();
  return parseAnswer(msg, id, qtype);
}

}  // namespace

base::Result<std::vector<base::IPAddr>> lookupVia(const base::Context& ctx, const netio::Dialer& d,
                                                  std::string_view dns, std::string_view name) {
  auto v4 = ask(ctx, d, dns, name, kTypeA);
  auto v6 = ask(ctx, d, dns, name, kTypeAAAA);
  std::vector<base::IPAddr> out;
  if (v4) out = *v4;
  if (v6) out.insert(out.end(), v6->begin(), v6->end());
  if (!out.empty()) return out;
  if (!v4) return base::Fail(v4.error());
  if (!v6) return base::Fail(v6.error());
  return base::Fail(base::Error::New("no such host"));
}

}  // namespace jux::lanproxy
