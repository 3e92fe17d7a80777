// Peers for the tests of this folder: openssl s_server, the Python servers
// under testdata/, a temporary folder for their files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "lib/base/base64.h"
#include "lib/base/testing/source_dir.h"
#include "lib/netio/socket.h"
#include "lib/netio/testing/process.h"
#include "lib/netio/testing/test_ca.h"
#include "lib/tls13/tls13.h"

namespace tls13::testpeers {

using netio::nettest::Process;

class TempDir {
 public:
  TempDir() {
    std::string t = "/tmp/tls13-test-XXXXXX";
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string TestData(const std::string& name) {
  return std::string(JUX_SOURCE_DIR) + "/lib/tls13/testdata/" + name;
}

struct Peer {
  std::optional<Process> process;
  int port = 0;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Starts a program that prints marker and its port once ready ("listening
// <port>" for our Python servers). The peer picks a free port itself, so
// tests running side by side never race for one.
inline base::Result<Peer> StartAnnouncing(std::vector<std::string> argv,
                                          std::string marker = "listening ") {
  ASSIGN_OR_RETURN(Process p, Process::Start(std::move(argv)));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    std::string out = p.Output();
    size_t at = out.find(marker);
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      Peer peer;
      peer.port = std::stoi(out.substr(at + marker.size()));
      peer.process.emplace(std::move(p));
      return peer;
    }
    if (p.Wait(std::chrono::milliseconds(20))) {
      return base::Fail(base::Errorf("peer ended: {}", p.Output()));
    }
  }
  return base::Fail(base::Errorf("peer did not start: {}", p.Output()));
}

// openssl s_server on a loopback port of its choosing (its output
// line-buffered, so that the port and what it prints can be watched);
// extra arguments as given.
inline base::Result<Peer> StartSServer(const std::string& cert, const std::string& key,
                                       std::vector<std::string> extra) {
  std::vector<std::string> argv = {"stdbuf", "-oL", "openssl", "s_server", "-accept",
                                   "127.0.0.1:0", "-cert", cert, "-key", key};
  if (std::find(extra.begin(), extra.end(), "-tls1_2") == extra.end()) argv.push_back("-tls1_3");
  argv.insert(argv.end(), extra.begin(), extra.end());
  return StartAnnouncing(argv, "ACCEPT 127.0.0.1:");
}

// Our REALITY server (testdata/reality_server.py) with a new X25519 key,
// the short id "0123abcd", serverName, and the real site at site; extra
// arguments as given. Its public key in URL-safe base64 beside it.
struct RealityPeer {
  Peer peer;
  std::string publicKey;
};
// A new REALITY key pair (X25519), both halves in URL-safe base64.
struct RealityKey {
  std::string privateKey, publicKey;
};
inline RealityKey NewRealityKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  uint8_t priv[32], pub[32];
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(k, priv, &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(k, pub, &n);
  EVP_PKEY_free(k);
  return {base::RawURLEncoding.Encode(std::span<const uint8_t>(priv, 32)),
          base::RawURLEncoding.Encode(std::span<const uint8_t>(pub, 32))};
}
inline base::Result<RealityPeer> StartRealityServer(const std::string& serverName,
                                                    const std::string& site,
                                                    const std::string& uuid,
                                                    std::vector<std::string> extra = {}) {
  RealityKey key = NewRealityKey();
  std::vector<std::string> argv = {
      "/usr/bin/python3",
      TestData("reality_server.py"),
      "--private-key=" + key.privateKey,
      "--short-ids",
      "0123abcd",
      "--server-names",
      serverName,
      "--target",
      site,
      "--uuid",
      uuid};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ASSIGN_OR_RETURN(Peer p, StartAnnouncing(argv));
  return RealityPeer{std::move(p), key.publicKey};
}

inline base::Result<ClientConnPtr> Connect(int port, Config cfg) {
  ASSIGN_OR_RETURN(auto raw,
                   netio::Dial(base::Context(), "tcp", "127.0.0.1:" + std::to_string(port)));
  if (cfg.handshake_timeout == base::Duration::zero())
    cfg.handshake_timeout = std::chrono::seconds(20);
  return Client(base::Context(), std::move(raw), cfg);
}

// Everything until the peer closes.
inline std::string ReadAll(netio::Conn& c) {
  std::string out;
  uint8_t buf[16384];
  for (;;) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

}  // namespace tls13::testpeers
