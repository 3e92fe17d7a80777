// Test support: a signing key, signed registries, loopback HTTPS sites that
// serve them and a gate in front of the client that makes a host stop
// answering. Header-only so that other packages' tests can use it.
#pragma once

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/domains/domains.h"
#include "lib/base/base64.h"
#include "lib/netio/testing/https_server.h"

namespace jux::domains::testing {

// Builds both ends of a registry fetch for tests: signed text to serve, and a client whose network
// a test can cut. Key turns site lists into envelope strings, which a test hands to Site::Serve.
// TrustingTransport collects the CAs of sites already started, Gate can wrap that transport, and
// ClientOver makes the client, so a request passes Gate, then the transport, then the Site
// handler. Site and Gate each guard their state with their own mutex, so answers and reachability
// can change while requests run. TempDir separately provides a scratch path.
class Key {
 public:
  Key() {
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kc);
    EVP_PKEY_keygen(kc, &pkey_);
    EVP_PKEY_CTX_free(kc);
    unsigned char pub[32];
    size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(pkey_, pub, &n);
    pub_ = base::Base64Encode(std::string_view(reinterpret_cast<char*>(pub), n));
  }
  ~Key() { EVP_PKEY_free(pkey_); }
  // The destructor frees pkey_, so a copied pointer would be freed twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  const std::string& Public() const { return pub_; }
  std::string Sign(std::string_view msg) const {
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 hashes internally and signs in one call: the digest argument must be null, and there
    // is no separate update step.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey_);
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<char*>(sig), n);
  }
  // The envelope of payload, signed over signedBytes (the payload itself
  // when empty).
  std::string Envelope(std::string_view payload, std::string_view signedBytes = {}) const {
    // Passing other bytes as signedBytes yields a well-formed envelope whose signature does not
    // cover its payload.
    std::string sig = Sign(signedBytes.empty() ? payload : signedBytes);
    base::Json j = {{"payload", base::Base64Encode(payload)}, {"sig", base::Base64Encode(sig)}};
    return base::EncodeJSON(j);
  }
  std::string Registry(int64_t v, const std::vector<std::string>& sites,
                       std::string expires = {}) const {
    domains::Registry r;
    r.V = v;
    // Issued is fixed, so registries from one key differ only by v, sites and expires.
    r.Issued = "2026-01-01T00:00:00Z";
    r.Site = sites;
    r.Expires = std::move(expires);
    return Envelope(base::EncodeJSON(*base::ToJSON(r)));
  }

 private:
  EVP_PKEY* pkey_ = nullptr;
  std::string pub_;
};

// A loopback HTTPS server that serves a document at every path but the ping,
// answers the ping with pingStatus, and counts requests by path.
class Site {
 public:
  Site() {
    auto s = netio::nettest::HTTPSServer::Start(
        [this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
          std::function<void(const std::string&)> hook;
          {
            std::lock_guard lk(mu_);
            // Copied so that it can run unlocked: a hook may call Serve or Hits, which take mu_
            // themselves. It runs before the request is counted and before the document is read,
            // so a Serve inside it already shapes this answer.
            hook = onRequest_;
          }
          if (hook) hook(r.path);
          std::string doc;
          int status;
          {
            std::lock_guard lk(mu_);
            hits_[r.path]++;
            methods_.push_back(r.method + " " + r.path);
            doc = doc_;
            // Later lines win. After Serve("x", 500) and SetStatus("/a", 503), "/a" answers 503,
            // other document paths 500 and the ping still 200. With no document, those other paths
            // answer 404.
            status = r.path == kPingPath ? pingStatus_ : (doc.empty() ? 404 : docStatus_);
            if (r.path == "/dns-query" || r.path == "/resolve") status = 200;
            for (const auto& [k, v] : headers_) w.header().Set(k, v);
            if (auto it = statusFor_.find(r.path); it != statusFor_.end()) status = it->second;
          }
          if (r.path == "/dns-query" || r.path == "/resolve") {
            w.header().Set("content-type", "application/dns-json");
            (void)w.Write(dohAnswer());
            return;
          }
          w.WriteHeader(status);
          if (r.path != kPingPath && status == 200) (void)w.Write(doc);
          // An error answer carries the request's method as its body; the ping's body stays empty.
          if (r.path != kPingPath && status != 200) (void)w.Write(r.method);
        });
    if (!s) std::abort();
    server_ = std::move(*s);
  }
  std::string URL() const { return server_->URL(); }
  std::string Host() const { return server_->Address(); }
  std::string RootPEM() const { return server_->CA().RootPEM(); }
  void Serve(std::string doc, int status = 200) {
    std::lock_guard lk(mu_);
    doc_ = std::move(doc);
    docStatus_ = status;
  }
  void SetStatus(std::string path, int status) {
    std::lock_guard lk(mu_);
    statusFor_[std::move(path)] = status;
  }
  void SetHeader(std::string k, std::string v) {
    std::lock_guard lk(mu_);
    headers_[std::move(k)] = std::move(v);
  }
  // DNS-over-HTTPS: TXT records as the service shows them.
  void ServeTXT(std::vector<std::string> data) {
    std::lock_guard lk(mu_);
    txt_ = std::move(data);
  }
  // Runs first for every request, without the lock (a test may block here).
  void OnRequest(std::function<void(const std::string& path)> fn) {
    std::lock_guard lk(mu_);
    onRequest_ = std::move(fn);
  }
  int Hits(const std::string& path) {
    std::lock_guard lk(mu_);
    return hits_[path];
  }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return methods_;
  }

 private:
  // Takes mu_ itself, so the handler calls it only after its own locked block has closed.
  std::string dohAnswer() {
    std::lock_guard lk(mu_);
    base::Json answer = base::Json::array();
    for (const auto& d : txt_) answer.push_back({{"name", "x."}, {"type", 16}, {"data", d}});
    // Type 5 is CNAME and 16 is TXT. This record is added even when txt_ is empty, so a client
    // that ignores the type would read its data as a TXT value.
    answer.push_back({{"name", "x."}, {"type", 5}, {"data", "juxreg1=AAAA"}});
    return base::EncodeJSON(base::Json{{"Status", 0}, {"Answer", answer}});
  }

  std::mutex mu_;
  std::string doc_;
  int docStatus_ = 200;
  // Keeps its initial value; SetStatus on the ping path overrides it.
  int pingStatus_ = 200;
  std::map<std::string, int> statusFor_;
  std::map<std::string, std::string> headers_;
  std::map<std::string, int> hits_;
  std::vector<std::string> methods_;
  std::vector<std::string> txt_;
  std::function<void(const std::string&)> onRequest_;
  // Declared last, so it is destroyed first, while the fields that the handler reaches through
  // this still exist.
  std::unique_ptr<netio::nettest::HTTPSServer> server_;
};

// In front of a real transport: hosts marked down fail as an unreachable
// network would.
class Gate : public netio::RoundTripper {
 public:
  explicit Gate(std::shared_ptr<netio::RoundTripper> base) : base_(std::move(base)) {}
  base::Result<netio::Response> RoundTrip(const netio::Request& req) override {
    {
      std::lock_guard lk(mu_);
      std::string hp = req.url.port.empty() ? req.url.host : req.url.host + ":" + req.url.port;
      // Recorded before the check, so refused attempts count in Sent and SentTo too.
      sent_.push_back(hp);
      // Tests never leave loopback, whatever address a store comes up with.
      if (down_.count(hp) || req.url.host != "127.0.0.1") {
        return base::Fail(base::Errorf("dial tcp {}: connection refused", hp));
      }
    }
    // Called after the lock is released, so a slow answer does not block Down or other requests.
    // Marking a host down does not stop a request already past the check.
    return base_->RoundTrip(req);
  }
  void Down(const std::string& host, bool down = true) {
    std::lock_guard lk(mu_);
    if (down) {
      down_.insert(host);
    } else {
      down_.erase(host);
    }
  }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  int SentTo(const std::string& hostport) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(sent_.begin(), sent_.end(), hostport));
  }

 private:
  std::shared_ptr<netio::RoundTripper> base_;
  std::mutex mu_;
  std::set<std::string> down_;
  std::vector<std::string> sent_;
};

// A client transport that trusts the test CAs of the given sites.
inline std::shared_ptr<netio::Transport> TrustingTransport(const std::vector<Site*>& sites) {
  std::string pem;
  // The PEM blocks are joined into one pool, so a single transport can reach all the given sites.
  // The pointers are used only during this call.
  for (auto* s : sites) pem += s->RootPEM();
  netio::TransportOptions to;
  to.tls.roots = *netio::CertPool::FromPEM(pem);
  return std::make_shared<netio::Transport>(std::move(to));
}

inline std::shared_ptr<netio::Client> ClientOver(std::shared_ptr<netio::RoundTripper> rt) {
  netio::ClientOptions co;
  // A caller that keeps its own shared_ptr to a Gate can still mark hosts down after the client is
  // built.
  co.transport = std::move(rt);
  co.timeout = kFetchTimeout;
  return std::make_shared<netio::Client>(std::move(co));
}

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    // The process id separates parallel test programs and the counter separates instances: the
    // second in process 4242 gets jux-domains-4242-1.
    path_ = (std::filesystem::temp_directory_path() /
             ("jux-domains-" + std::to_string(::getpid()) + "-" + std::to_string(n++)))
                .string();
    // Clears what an earlier process with the same id may have left. The directory itself is not
    // created here.
    std::filesystem::remove_all(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Read(std::string_view name) const {
    std::ifstream in(std::filesystem::path(path_) / name, std::ios::binary);
    // A file that cannot be opened reads as an empty string, just like an empty file.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

}  // namespace jux::domains::testing
