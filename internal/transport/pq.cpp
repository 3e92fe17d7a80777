/*
 * Moves an AmneziaWG tunnel to post-quantum keys. upgradePQ makes fresh keys, posts the public
 * halves through the classic tunnel, turns the returned ciphertext into a preshared key and opens
 * a second device with it. That device is handed back only once a dial through it has worked; a
 * failure at any step comes back as an error.
 */
#include "internal/transport/pq.h"

#include <nlohmann/json.hpp>

#include "lib/awg/crypto.h"
#include "lib/base/base64.h"
#include "lib/base/ip.h"
#include "lib/base/text.h"
#include "lib/mlkem/mlkem.h"
#include "lib/netio/http_client.h"

namespace jux::transport {

namespace {

const base::Error errBadReply = base::Error::New("не разобрать ответ ноды");

std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The volatile writes keep the compiler from dropping the zeroing of memory that is not read
// again.
void wipe(void* p, size_t n) {
  volatile auto* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; i++) v[i] = 0;
}

}  // namespace

std::string pqRequestBody(std::string_view pub, std::string_view ek) {
  nlohmann::json j = {{"pub", base::Base64Encode(pub)}, {"ek", base::Base64Encode(ek)}};
  return j.dump();
}

base::Result<pqReply> parsePQReply(std::string_view body) {
  pqReply r;
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object() && !j.is_null()) return base::Fail(errBadReply);
    auto text = [&](const char* key, std::string& out) -> bool {
      // A missing or null field leaves its string empty and is no error here; a field of another
      // type is. A body of plain null thus gets through to the address check below and fails
      // there.
      if (!j.is_object() || !j.contains(key) || j[key].is_null()) return true;
      if (!j[key].is_string()) return false;
      out = j[key].get<std::string>();
      return true;
    };
    if (!text("ct", r.CT) || !text("address", r.Address)) return base::Fail(errBadReply);
  } catch (const nlohmann::json::exception&) {
    return base::Fail(errBadReply);
  }
  if (r.Address.empty()) return base::Fail(errBadReply);
  return r;
}

// "a, ,b" gives "a" and "b"; a list of nothing but commas gives an empty vector.
std::vector<std::string> pqAddresses(std::string_view list) {
  std::vector<std::string> out;
  for (const auto& item : base::Split(list, ",")) {
    auto t = base::TrimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

base::Result<pqKeys> newPQKeys() {
  ASSIGN_OR_RETURN(auto dk, mlkem::GenerateKey());
  ASSIGN_OR_RETURN(auto priv, awg::GeneratePrivateKey());
  return pqKeys{std::move(dk), priv};
}

base::Result<std::unique_ptr<AWGTransport>> upgradePQ(AWGTransport& classic, const core::Profile& p,
                                                      const OpenOptions& opts) {
  ASSIGN_OR_RETURN(auto keys, newPQKeys());
  auto& dk = keys.dk;
  // A reference, so the wipe further down clears the key inside keys and not a copy.
  awg::Key& priv = keys.priv;
  awg::Key pub = awg::PublicKeyOf(priv);
  std::string body = pqRequestBody(asText(pub), asText(dk.EncapsulationKey()));

  netio::TransportOptions topts;
  // The service address exists inside the tunnel, so the request must be dialled through the
  // classic transport, which also encrypts this plain HTTP.
  topts.dial = classic.AsDialer();
  topts.disable_keep_alives = true;
  netio::ClientOptions copts;
  copts.transport = std::make_shared<netio::Transport>(topts);
  copts.timeout = kPQExchange;
  netio::Client client(copts);
  std::string url =
      fmt::format("http://{}{}", base::JoinHostPort(kPQAddress, std::to_string(kPQPort)), kPQPath);
  auto req = netio::Request::New(base::Context::Background(), "POST", url, std::move(body));
  if (!req) return base::Fail(req.error());
  req->header.Set("Content-Type", "application/json");
  req->response_body_limit = kPQReplyLimit;
  auto resp = client.Do(std::move(*req));
  if (!resp) return base::Fail(base::Error::New("нода без обмена").Wrap(resp.error()));
  if (resp->status != 200) {
    (void)resp->body->Close();
    return base::Fail(base::Errorf("нода ответила {}", resp->status));
  }
  auto text = resp->ReadBody(kPQReplyLimit);
  if (!text) return base::Fail(errBadReply);
  ASSIGN_OR_RETURN(auto reply, parsePQReply(*text));
  ASSIGN_OR_RETURN(auto ct, base::Base64Decode(reply.CT));
  auto ss = mlkem::Decapsulate(
      dk, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ct.data()), ct.size()));
  if (!ss) return base::Fail(base::Error::New("ML-KEM").Wrap(ss.error()));

  // The profile's configuration is shared, so the new keys and addresses go into a copy. p.AWG
  // must not be null.
  auto cfg = std::make_shared<core::AWGConfig>(*p.AWG);
  cfg->PrivateKey = base::Base64Encode(asText(priv));
  cfg->PresharedKey = base::Base64Encode(asText(*ss));
  cfg->Address = pqAddresses(reply.Address);
  // Only now may the raw keys go: the configuration above is encoded from them.
  wipe(priv.data(), priv.size());
  wipe(ss->data(), ss->size());
  core::Profile next = p;
  next.AWG = cfg;
  auto up = openAWGDevice(next, opts);
  // The device holds the keys now; the copy in the record is not needed.
  wipe(cfg->PrivateKey.data(), cfg->PrivateKey.size());
  wipe(cfg->PresharedKey.data(), cfg->PresharedKey.size());
  // Checked after the wipes, so they also run when the device did not open.
  if (!up) return base::Fail(up.error());

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPQProof);
  base::ScopedCancel stop(cancel);
  // An open device proves nothing about the keys. ML-KEM gives a wrong secret rather than an error
  // for a damaged ciphertext of the right length, and the mismatch shows only when a handshake is
  // needed, as for this dial.
  auto conn = (*up)->Dial(ctx, "tcp", base::JoinHostPort(kPQAddress, std::to_string(kPQPort)));
  if (!conn) {
    (void)(*up)->Close();
    return base::Fail(base::Error::New("временный ключ не поднялся").Wrap(conn.error()));
  }
  (void)(*conn)->Close();
  return std::move(*up);
}

}  // namespace jux::transport
