// Real peers for tests of the engine and of what drives it: Debian's v2ray
// (VLESS over TCP, WebSocket and TLS; Trojan; Shadowsocks), trojan (the C++
// server) and ss-server, all on loopback with a certificate for the names
// "test.local" and "127.0.0.1", and the echo servers they reach. The
// servers run from SetUp to TearDown; start them once per suite.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/netio/testing/process.h"
#include "lib/proxy/test_peers.h"

namespace proxy::testing {

// Gives tests real proxy servers to talk to, run as child processes on loopback. SetUp writes a
// certificate and the configs into a directory named after the process, starts three programs,
// waits until the nine ports accept connections, and then creates the echo servers. Tests find the
// instance through Get and read its public ports, root certificate and echoes, which hold useful
// values only once SetUp has succeeded. TearDown stops the servers and deletes the directory.
inline constexpr const char* kPassword = "engine-test-pw";

// One v2ray with every inbound, one trojan, one ss-server, and the echo
// servers they reach.
class Servers {
  using json = nlohmann::json;
  using Process = netio::nettest::Process;

 public:
  // Null until a Servers has been constructed; a later one takes the place of an earlier one.
  static Servers* Get() { return instance_; }
  Servers() { instance_ = this; }

  // The ASSERT macros return from this function at the first failure, so the steps after it do not
  // run and tcpEcho and udpEcho stay null.
  void SetUp() {
    // The process id keeps test binaries that run at the same time out of each other's files.
    dir = std::filesystem::temp_directory_path() / fmt::format("proxy-servers-{}", ::getpid());
    std::filesystem::create_directories(dir);
    // Must come before the configs, which point at cert.pem and key.pem in dir. An empty result
    // means failure.
    rootPEM = WriteServerCertificate(dir, {"test.local", "127.0.0.1"});
    ASSERT_FALSE(rootPEM.empty());

    // The servers do not choose their own ports: the numbers are picked here, then written into
    // the configs and the ss-server command line.
    for (auto* p : {&vlessTcp, &vlessWs, &vlessTls, &vlessWsTls, &trojanTls, &trojanWs, &ssV2ray,
                    &trojanGfw, &ssLibev})
      *p = netio::nettest::FreePort();
    // The extra braces matter: they make "certificates" an array holding one object, where one
    // pair fewer would give a plain object. The clients lists below work the same way.
    json tls = {{"certificates",
                 {{{"certificateFile", (dir / "cert.pem").string()},
                   {"keyFile", (dir / "key.pem").string()}}}}};
    json vless = {{"clients", {{{"id", kVlessID}}}}, {"decryption", "none"}};
    json trojan = {{"clients", {{{"password", kPassword}}}}};
    // Shared by the three WebSocket inbounds, so clients of vlessWs, vlessWsTls and trojanWs must
    // all ask for /ws.
    json ws = {{"path", "/ws"}};
    json server = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"},
           {"port", vlessTcp},
           {"protocol", "vless"},
           {"settings", vless},
           {"streamSettings", {{"network", "tcp"}}}},
          {{"listen", "127.0.0.1"},
           {"port", vlessWs},
           {"protocol", "vless"},
           {"settings", vless},
           {"streamSettings", {{"network", "ws"}, {"wsSettings", ws}}}},
          {{"listen", "127.0.0.1"},
           {"port", vlessTls},
           {"protocol", "vless"},
           {"settings", vless},
           {"streamSettings", {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}}}},
          {{"listen", "127.0.0.1"},
           {"port", vlessWsTls},
           {"protocol", "vless"},
           {"settings", vless},
           {"streamSettings",
            {{"network", "ws"}, {"wsSettings", ws}, {"security", "tls"}, {"tlsSettings", tls}}}},
          {{"listen", "127.0.0.1"},
           {"port", trojanTls},
           {"protocol", "trojan"},
           {"settings", trojan},
           {"streamSettings", {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}}}},
          {{"listen", "127.0.0.1"},
           {"port", trojanWs},
           {"protocol", "trojan"},
           {"settings", trojan},
           {"streamSettings", {{"network", "ws"}, {"wsSettings", ws}}}},
          {{"listen", "127.0.0.1"},
           {"port", ssV2ray},
           {"protocol", "shadowsocks"},
           {"settings",
            {{"method", "aes-128-gcm"}, {"password", kPassword}, {"network", "tcp,udp"}}}}}},
        {"outbounds", {{{"protocol", "freedom"}}}}};
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before v2ray is started to read it.
    std::ofstream(dir / "v2ray.json") << server.dump();
    auto v2 = Process::Start({"v2ray", "-config", (dir / "v2ray.json").string()});
    ASSERT_TRUE(v2) << v2.error().Message();
    v2ray_.emplace(std::move(*v2));

    // Here "password" is an array with one string, not a bare string as in the v2ray config.
    json tj = {
        {"run_type", "server"},
        {"local_addr", "127.0.0.1"},
        {"local_port", trojanGfw},
        {"remote_addr", "127.0.0.1"},
        {"remote_port", 9},
        {"password", {kPassword}},
        {"log_level", 2},
        {"ssl", {{"cert", (dir / "cert.pem").string()}, {"key", (dir / "key.pem").string()}}}};
    std::ofstream(dir / "trojan.json") << tj.dump();
    auto tr = Process::Start({"trojan", "-c", (dir / "trojan.json").string()});
    ASSERT_TRUE(tr) << tr.error().Message();
    trojan_.emplace(std::move(*tr));

    // Takes its settings from the command line, so no file is written. The -u switch adds UDP to
    // TCP, and the cipher differs from the aes-128-gcm of ssV2ray.
    auto ss = Process::Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssLibev), "-k",
                              kPassword, "-m", "chacha20-ietf-poly1305", "-u"});
    ASSERT_TRUE(ss) << ss.error().Message();
    ssServer_.emplace(std::move(*ss));

    // A started process is not yet a listening one. Without this wait the first tests could
    // connect too early and be turned away.
    for (int port : {vlessTcp, vlessWs, vlessTls, vlessWsTls, trojanTls, trojanWs, ssV2ray,
                     trojanGfw, ssLibev}) {
      auto up = netio::nettest::WaitForListener(fmt::format("127.0.0.1:{}", port));
      ASSERT_TRUE(up) << up.error().Message() << v2ray_->Output() << trojan_->Output();
    }
    tcpEcho = std::make_unique<TcpEcho>();
    udpEcho = std::make_unique<UdpEcho>();
  }

  // Also works after a SetUp that stopped halfway, since resetting an empty pointer or optional
  // does nothing. The directory goes last, after the servers that were given files in it.
  void TearDown() {
    tcpEcho.reset();
    udpEcho.reset();
    v2ray_.reset();
    trojan_.reset();
    ssServer_.reset();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::string rootPEM;
  // Zero until SetUp picks them. The first seven belong to v2ray, trojanGfw to trojan and ssLibev
  // to ss-server.
  int vlessTcp = 0, vlessWs = 0, vlessTls = 0, vlessWsTls = 0, trojanTls = 0, trojanWs = 0,
      ssV2ray = 0, trojanGfw = 0, ssLibev = 0;
  std::unique_ptr<TcpEcho> tcpEcho;
  std::unique_ptr<UdpEcho> udpEcho;

 private:
  static inline Servers* instance_ = nullptr;
  // Each is filled only when its program has started, and resetting it lets go of the process.
  std::optional<Process> v2ray_, trojan_, ssServer_;
};

}  // namespace proxy::testing
