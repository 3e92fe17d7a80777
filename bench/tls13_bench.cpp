// Handshakes per second of our TLS 1.3 client against OpenSSL's own client
// (netio::TLSClient), to the same in-process OpenSSL server on loopback,
// measured alternately in one loop so that both see the same machine load.
// Ours runs with the "android" shape (one X25519 share, as OpenSSL's hello)
// and the "chrome" shape (an X25519MLKEM768 share as well).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <thread>

#include "lib/netio/socket.h"
#include "lib/netio/tls.h"
#include "lib/tls13/tls13.h"

namespace {

// Runs one PEM writer into a memory BIO. BIO_get_mem_data lends a pointer into the BIO's own
// buffer, so the text must be copied into the string before BIO_free. The void* lets the
// certificate and the key share this helper through captureless lambdas.
std::string pem(int (*write)(BIO*, void*), void* obj) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b, obj);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// A self-signed P-256 certificate for "bench.test".
netio::KeyPair selfSigned() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  // The name belongs to x and is edited in place. A length of -1 means up to the ending zero; the
  // second -1 appends the entry.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench.test"), -1, -1, 0);
  // Issuer equal to subject makes it self-signed. The signature covers the names, dates and key,
  // so all of them are set before X509_sign.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  netio::KeyPair kp;
  kp.cert_pem =
      pem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x);
  kp.key_pem = pem(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      key);
  // X509_set_pubkey took a reference of its own, so both objects are released here; the PEM texts
  // are copies.
  X509_free(x);
  EVP_PKEY_free(key);
  return kp;
}

// Accepts and completes server handshakes until the listener closes.
class Server {
 public:
  // Port 0 lets the kernel choose a free port, which Address() then reports. The task starts last
  // because it reads listener_ and cfg_ without a lock.
  Server() : kp_(selfSigned()) {
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    if (!l) std::abort();
    listener_ = std::move(*l);
    cfg_.certificate = kp_;
    task_ = std::jthread([this] {
      for (;;) {
        auto c = listener_->Accept(base::Context());
        if (!c) return;
        // The handshake runs on the accepting task, so connections are served one at a time. A
        // failed one is dropped and the loop goes on; a failed Accept ends it.
        auto t = netio::TLSServer(base::Context(), std::move(*c), cfg_);
        if (t) (void)(*t)->Close();
      }
    });
  }
  // The loop does not watch the jthread's stop token, so closing the listener is what ends it.
  // Joining first would wait forever.
  ~Server() {
    (void)listener_->Close();
    task_.join();
  }
  std::string Address() const { return listener_->Addr().address; }
  const netio::KeyPair& Pair() const { return kp_; }

 private:
  netio::KeyPair kp_;
  netio::TLSConfig cfg_;
  std::unique_ptr<netio::Listener> listener_;
  std::jthread task_;
};

void BM_HandshakesAlternating(benchmark::State& state) {
  Server server;
  // The self-signed certificate is its own root, so this one pool serves all three clients.
  auto roots = netio::CertPool::FromPEM(server.Pair().cert_pem);
  if (!roots) std::abort();
  netio::TLSConfig openssl;
  openssl.server_name = "bench.test";
  openssl.roots = *roots;
  tls13::Config android, chrome;
  android.server_name = chrome.server_name = "bench.test";
  android.roots = chrome.roots = *roots;
  android.fingerprint = "android";
  chrome.fingerprint = "chrome";

  using Clock = std::chrono::steady_clock;
  Clock::duration tOpenSSL{}, tAndroid{}, tChrome{};
  // Dialling and closing stay outside the clock, so total grows by the handshake alone.
  auto timed = [&](Clock::duration& total, auto&& handshake) {
    auto raw = netio::Dial(base::Context(), "tcp", server.Address());
    if (!raw) std::abort();
    auto start = Clock::now();
    auto c = handshake(std::move(*raw));
    total += Clock::now() - start;
    if (!c) {
      state.SkipWithError(c.error().Message().c_str());
      return;
    }
    (void)(*c)->Close();
  };
  for (auto _ : state) {
    timed(tOpenSSL, [&](netio::ConnPtr r) {
      return netio::TLSClient(base::Context(), std::move(r), openssl);
    });
    timed(tAndroid,
          [&](netio::ConnPtr r) { return tls13::Client(base::Context(), std::move(r), android); });
    timed(tChrome,
          [&](netio::ConnPtr r) { return tls13::Client(base::Context(), std::move(r), chrome); });
  }
  // Each iteration adds one handshake to each total: 1000 iterations with 0.5 s in a total give
  // 2000 per second.
  auto perSecond = [&](Clock::duration d) {
    return static_cast<double>(state.iterations()) / std::chrono::duration<double>(d).count();
  };
  state.counters["openssl_hs_per_s"] = perSecond(tOpenSSL);
  state.counters["ours_android_hs_per_s"] = perSecond(tAndroid);
  state.counters["ours_chrome_hs_per_s"] = perSecond(tChrome);
  // The iteration count cancels out, leaving OpenSSL's time over ours: 0.5 s against 0.4 s gives
  // 1.25, and above 1 ours is faster.
  state.counters["android_vs_openssl"] = perSecond(tAndroid) / perSecond(tOpenSSL);
  state.counters["chrome_vs_openssl"] = perSecond(tChrome) / perSecond(tOpenSSL);
}
// The reported time per iteration takes in all three clients and their dials, so the comparison is
// in the counters.
BENCHMARK(BM_HandshakesAlternating)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
