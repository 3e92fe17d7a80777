/*
 * Reads the fingerprint and REALITY settings of a stream and opens the client side of TLS over an
 * existing connection. The parsers check what they read and name the setting's path in the error,
 * so the connecting functions use the values without further checks. The fingerprint ties the two
 * halves together: when empty it selects the netio TLS client, otherwise the tls13 one, which
 * REALITY uses in every case.
 */
#include "lib/proxy/security.h"

#include <algorithm>

#include "lib/base/base64.h"
#include "lib/base/text.h"
#include "lib/proxy/protocol_util.h"
#include "lib/tls13/hello.h"
#include "lib/tls13/tls13.h"

namespace proxy {

namespace {

using json = nlohmann::json;

// A missing key and a null both give an empty string, which the callers treat as not set; another
// type is an error.
base::Result<std::string> stringSetting(const json& obj, std::string_view k,
                                        std::string_view where) {
  auto it = obj.find(k);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(SettingError(SettingPath(where, k), "must be a string"));
  return it->get<std::string>();
}

}  // namespace

// An empty result means no browser shape, which SecureClient answers with the netio client. With
// reality set the result is not empty: an empty value becomes "chrome" and "unsafe" is refused.
base::Result<std::string> ParseFingerprint(std::string_view value, std::string_view where,
                                           bool reality) {
  std::string fp(value);
  std::transform(fp.begin(), fp.end(), fp.begin(), ::tolower);
  if (fp.empty()) return std::string(reality ? "chrome" : "");
  if (fp == "unsafe") {
    if (reality)
      return base::Fail(SettingError(where, "\"unsafe\" cannot carry REALITY; choose a browser"));
    return std::string();
  }
  // uTLS's versioned profiles ("hellochrome_131", "hellofirefox_120") are
  // served by the browser's current shape.
  if (fp.starts_with("hello")) {
    // "HelloChrome_131" is in lower case by now; dropping "hello" and the part from the underscore
    // on leaves "chrome". The family must still pass the list of known names below.
    std::string family = fp.substr(5);
    family = family.substr(0, family.find('_'));
    if (family == "randomizedalpn") family = "randomized";
    fp = family;
  }
  const auto& names = tls13::FingerprintNames();
  if (std::find(names.begin(), names.end(), fp) == names.end())
    return base::Fail(SettingError(where, fmt::format("{} is not a known fingerprint (one of {})",
                                                      base::Quote(value), fmt::join(names, ", "))));
  return fp;
}

// Fills st.reality field by field, so after an error it may be partly set and should not be used.
base::Status ParseRealitySettings(const json& stream, std::string_view where, StreamConfig& st) {
  if (st.network != "tcp" && st.network != "grpc" && st.network != "xhttp")
    return base::Fail(SettingError(
        SettingPath(where, "security"),
        fmt::format("REALITY runs over raw TCP, XHTTP or gRPC, not {}", base::Quote(st.network))));
  std::string rw = SettingPath(where, "realitySettings");
  auto it = stream.find("realitySettings");
  if (it == stream.end() || !it->is_object())
    return base::Fail(SettingError(rw, "must be an object with the server's publicKey"));
  const json& r = *it;
  RealityConfig& out = st.reality;
  ASSIGN_OR_RETURN(out.serverName, stringSetting(r, "serverName", rw));
  ASSIGN_OR_RETURN(std::string pk, stringSetting(r, "publicKey", rw));
  std::string pkKey = "publicKey";
  if (pk.empty()) {
    // "password" is read as another name for the key when publicKey is empty; pkKey makes the
    // error point at the setting in question.
    ASSIGN_OR_RETURN(pk, stringSetting(r, "password", rw));
    pkKey = "password";
  }
  // URL-safe base64 without padding, as the servers print it; other forms
  // are refused rather than guessed at.
  auto raw = base::RawURLEncoding.DecodeBytes(pk);
  // 32 bytes make 43 characters in this form. The check also protects the copy below, which has no
  // bound of its own.
  if (pk.empty() || !raw || raw->size() != 32)
    return base::Fail(SettingError(SettingPath(rw, pkKey),
                                   "must be the server's 32-byte X25519 key in URL-safe base64 "
                                   "without padding"));
  std::copy(raw->begin(), raw->end(), out.publicKey.begin());
  ASSIGN_OR_RETURN(std::string sid, stringSetting(r, "shortId", rw));
  // Two digits make one byte, so the count must be even, and 16 digits give at most 8 bytes. After
  // this test the decoded value can be dereferenced.
  if (sid.size() > 16 || sid.size() % 2 != 0 ||
      sid.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return base::Fail(
        SettingError(SettingPath(rw, "shortId"), "must be up to 16 hex digits, an even count"));
  auto sidBytes = base::HexDecodeBytes(sid);
  // Cleared first because a short id may fill just the front: "ab12" gives the bytes ab and 12,
  // then zeros.
  out.shortId = {};
  std::copy(sidBytes->begin(), sidBytes->end(), out.shortId.begin());
  ASSIGN_OR_RETURN(std::string fp, stringSetting(r, "fingerprint", rw));
  ASSIGN_OR_RETURN(out.fingerprint, ParseFingerprint(fp, SettingPath(rw, "fingerprint"), true));
  ASSIGN_OR_RETURN(out.spiderX, stringSetting(r, "spiderX", rw));
  if (!out.spiderX.empty() && out.spiderX[0] != '/')
    return base::Fail(
        SettingError(SettingPath(rw, "spiderX"), "must be a path starting with \"/\""));
  ASSIGN_OR_RETURN(std::string mldsa, stringSetting(r, "mldsa65Verify", rw));
  // Refused and not ignored, so that a config asking for this check does not run without it.
  if (!mldsa.empty())
    return base::Fail(SettingError(SettingPath(rw, "mldsa65Verify"),
                                   "the ML-DSA-65 check is not supported; leave it empty"));
  return base::Ok();
}

// Takes over raw on both paths. The fields are copied one by one for the tls13 client, so a
// setting added to netio::TLSConfig must be copied here too to have an effect with a fingerprint.
base::Result<netio::ConnPtr> SecureClient(const base::Context& ctx, netio::ConnPtr raw,
                                          const netio::TLSConfig& cfg,
                                          const std::string& fingerprint) {
  if (fingerprint.empty()) {
    ASSIGN_OR_RETURN(auto c, netio::TLSClient(ctx, std::move(raw), cfg));
    return netio::ConnPtr(std::move(c));
  }
  tls13::Config t;
  t.server_name = cfg.server_name;
  t.fingerprint = fingerprint;
  t.alpn = cfg.alpn;
  t.roots = cfg.roots;
  t.insecure_skip_verify = cfg.insecure_skip_verify;
  t.verify_connection = cfg.verify_connection;
  t.handshake_timeout = cfg.handshake_timeout;
  ASSIGN_OR_RETURN(auto c, tls13::Client(ctx, std::move(raw), t));
  return netio::ConnPtr(std::move(c));
}

base::Result<netio::ConnPtr> RealityClient(const base::Context& ctx, netio::ConnPtr raw,
                                           const RealityConfig& cfg, const std::string& host) {
  tls13::Config t;
  // Without a serverName in the settings the name sent is the host given by the caller.
  t.server_name = cfg.serverName.empty() ? host : cfg.serverName;
  t.fingerprint = cfg.fingerprint;
  tls13::RealityConfig r;
  r.public_key = cfg.publicKey;
  r.short_id = cfg.shortId;
  t.reality = r;
  ASSIGN_OR_RETURN(auto c, tls13::Client(ctx, std::move(raw), t));
  return netio::ConnPtr(std::move(c));
}

}  // namespace proxy
