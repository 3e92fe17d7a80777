/*
 * Checks a finished handshake in two independent parts: OpenSSL builds and verifies a chain from
 * the peer's first certificate to the pool's roots, then that same certificate is matched against
 * the accepted names. Both must pass, and each failure comes back as an error wrapping
 * ErrCertificate.
 */
#include "lib/proxy/tls_names.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/proxy/address.h"

namespace proxy {

namespace {

X509* parseDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

}  // namespace

base::Status VerifyCertNames(const netio::ConnectionState& st,
                             const std::vector<std::string>& names,
                             const std::shared_ptr<const netio::CertPool>& roots) {
  auto fail = [](std::string_view why) {
    return base::Fail(base::Errorf("proxy: tls: {}", why).Wrap(netio::ErrCertificate));
  };
  if (st.peer_certificates.empty()) return fail("the server sent no certificate");
  X509* leaf = parseDER(st.peer_certificates[0].der);
  if (!leaf) return fail("the server's certificate does not parse");
  STACK_OF(X509)* chain = sk_X509_new_null();
  // The other certificates are only untrusted material for building the chain. One that does not
  // parse is passed over, so it matters only if the path needed it.
  for (size_t i = 1; i < st.peer_certificates.size(); i++)
    if (X509* c = parseDER(st.peer_certificates[i].der)) sk_X509_push(chain, c);
  auto pool = roots ? roots : netio::CertPool::System();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool chainOK = false;
  int err = 0;
  if (ctx && X509_STORE_CTX_init(ctx, static_cast<X509_STORE*>(pool->native()), leaf, chain) == 1) {
    X509_VERIFY_PARAM_set_purpose(X509_STORE_CTX_get0_param(ctx), X509_PURPOSE_SSL_SERVER);
    chainOK = X509_verify_cert(ctx) == 1;
    err = X509_STORE_CTX_get_error(ctx);
  }
  bool nameOK = false;
  for (const auto& n : names) {
    // An IP literal is compared with the certificate's IP entries, any other name by host name
    // rules. One match is enough; an empty list matches nothing and so fails.
    if (IP::Parse(n) ? X509_check_ip_asc(leaf, n.c_str(), 0) == 1
                     : X509_check_host(leaf, n.data(), n.size(), 0, nullptr) == 1) {
      nameOK = true;
      break;
    }
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(chain, X509_free);
  X509_free(leaf);
  // The chain's error goes first: a matching name means nothing in a certificate without a trusted
  // issuer.
  if (!chainOK) return fail(X509_verify_cert_error_string(err));
  if (!nameOK) {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + Quoted(n);
    return fail(fmt::format("the server's certificate holds none of the names {}", list));
  }
  return base::Ok();
}

}  // namespace proxy
