// Peers for the tests of this folder: openssl s_server, the Python servers
// under testdata/, a temporary folder for their files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// Starts a program that prints "listening <port>" once ready.
inline base::Result<Peer> StartAnnouncing(std::vector<std::string> argv) {
  ASSIGN_OR_RETURN(Process p, Process::Start(std::move(argv)));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    std::string out = p.Output();
    size_t at = out.find("listening ");
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      Peer peer;
      peer.port = std::stoi(out.substr(at + 10));
      peer.process.emplace(std::move(p));
      return peer;
    }
    if (p.Wait(std::chrono::milliseconds(20))) {
      return base::Fail(base::Errorf("peer ended: {}", p.Output()));
    }
  }
  return base::Fail(base::Errorf("peer did not start: {}", p.Output()));
}

// openssl s_server on a free loopback port; extra arguments as given.
inline base::Result<Peer> StartSServer(const std::string& cert, const std::string& key,
                                       std::vector<std::string> extra) {
  int port = netio::nettest::FreePort();
  std::vector<std::string> argv = {
      "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key",
      key,       "-tls1_3",  "-quiet"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ASSIGN_OR_RETURN(Process p, Process::Start(argv));
  Peer peer;
  peer.port = port;
  peer.process.emplace(std::move(p));
  RETURN_IF_ERROR(netio::nettest::WaitForListener(peer.Address()));
  return peer;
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
