/*
 * Makes P-256 keys and X.509 certificates in memory with OpenSSL and hands them out as PEM. Root,
 * intermediate, leaf and self-signed certificates all go through makeCert, which differs only in
 * who signs and whether the result is a CA. A TestCA keeps its root key and certificate for its
 * lifetime, and Issue signs down from them without changing them.
 */
#include "lib/netio/testing/test_ca.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace netio::nettest {
namespace {

// Owns one key; copying is deleted because two owners would free the same EVP_PKEY.
struct Key {
  EVP_PKEY* k = nullptr;
  Key() : k(EVP_EC_gen("P-256")) {}
  ~Key() { EVP_PKEY_free(k); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

std::string keyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  // The text belongs to the BIO, so it is copied before the BIO is freed.
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string certPEM(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

bool isIP(const std::string& h) {
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Builds the extension from OpenSSL's configuration syntax. The context supplies the certificates
// that "hash" and "keyid" values are computed from. X509_add_ext stores a copy, so e is freed
// here.
void addExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX c;
  X509V3_set_ctx_nodb(&c);
  X509V3_set_ctx(&c, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &c, nid, value.c_str());
  if (e) {
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
}

// A certificate for `key` named `subject`, signed by issuer (self when null).
X509* makeCert(EVP_PKEY* key, const Name& subject, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::vector<std::string>& hosts, bool expired) {
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  BIGNUM* bn = BN_new();
  // At most 63 random bits keep the serial positive and within eight bytes.
  BN_rand(bn, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  if (expired) {
    // The window runs from 30 days ago to 24 * 3600 = 86400 seconds ago.
    X509_gmtime_adj(X509_getm_notBefore(x), -30L * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(x), -24L * 3600);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  }
  // This points into x, so entries are added in place and nothing is freed. They must be complete
  // before a self-signed certificate copies the name as its issuer.
  X509_NAME* name = X509_get_subject_name(x);
  if (!subject.org.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(subject.org.c_str()), -1, -1,
                               0);
  }
  if (!subject.cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(subject.cn.c_str()), -1, -1,
                               0);
  }
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  // The key goes in before the extensions, as the subject key identifier is a hash of it.
  X509_set_pubkey(x, key);
  X509* iss = issuer ? issuer : x;
  addExt(x, iss, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExt(x, iss, NID_key_usage,
         ca ? "critical,digitalSignature,keyCertSign,cRLSign"
            : "critical,digitalSignature,keyEncipherment");
  addExt(x, iss, NID_subject_key_identifier, "hash");
  // Copied from the issuer's subject key identifier, which every certificate made here is given
  // above.
  if (issuer) addExt(x, iss, NID_authority_key_identifier, "keyid:always");
  if (!ca) addExt(x, iss, NID_ext_key_usage, "serverAuth,clientAuth");
  std::string san;
  for (auto& h : hosts) {
    if (!san.empty()) san += ",";
    san += (isIP(h) ? "IP:" : "DNS:") + h;
  }
  if (!san.empty()) addExt(x, iss, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

}  // namespace

// Both free functions accept null, so a TestCA that New abandons early can be destroyed too.
TestCA::~TestCA() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(root_key_));
  X509_free(static_cast<X509*>(root_cert_));
}

base::Result<std::unique_ptr<TestCA>> TestCA::New(Name root) {
  std::unique_ptr<TestCA> ca(new TestCA());
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) return base::Fail(base::Errorf("test ca: key generation failed"));
  ca->root_key_ = k;
  X509* x = makeCert(k, root, nullptr, nullptr, true, {}, false);
  ca->root_cert_ = x;
  ca->root_pem_ = certPEM(x);
  ASSIGN_OR_RETURN(ca->pool_, CertPool::FromPEM(ca->root_pem_));
  return ca;
}

// Each intermediate becomes the issuer of the next certificate. With intermediates A and B, the
// root signs A, A signs B and B signs the leaf.
base::Result<KeyPair> TestCA::Issue(const IssueOptions& opts) const {
  X509* issuer = static_cast<X509*>(root_cert_);
  EVP_PKEY* issuer_key = static_cast<EVP_PKEY*>(root_key_);
  // Holds the intermediates' keys until the return, since issuer_key only borrows them.
  std::vector<std::unique_ptr<Key>> keys;
  std::vector<X509*> made;
  for (auto& n : opts.intermediates) {
    keys.push_back(std::make_unique<Key>());
    X509* x = makeCert(keys.back()->k, n, issuer, issuer_key, true, {}, false);
    made.push_back(x);
    issuer = x;
    issuer_key = keys.back()->k;
  }
  Key leaf_key;
  Name subject = opts.subject;
  if (subject.cn.empty() && !opts.hosts.empty()) subject.cn = opts.hosts.front();
  X509* leaf = makeCert(leaf_key.k, subject, issuer, issuer_key, false, opts.hosts, opts.expired);
  KeyPair kp;
  kp.cert_pem = certPEM(leaf);
  // Reversed so that each certificate is followed by its issuer: leaf, B, A.
  for (auto it = made.rbegin(); it != made.rend(); ++it) kp.cert_pem += certPEM(*it);
  kp.key_pem = keyPEM(leaf_key.k);
  X509_free(leaf);
  for (X509* x : made) X509_free(x);
  return kp;
}

// Made as a CA that also carries the hosts, so one certificate can serve as a peer's own and as
// the root that verifies it.
base::Result<KeyPair> SelfSigned(const Name& subject, const std::vector<std::string>& hosts) {
  Key k;
  if (!k.k) return base::Fail(base::Errorf("test ca: key generation failed"));
  X509* x = makeCert(k.k, subject, nullptr, nullptr, true, hosts, false);
  KeyPair kp{certPEM(x), keyPEM(k.k)};
  X509_free(x);
  return kp;
}

}  // namespace netio::nettest
