// Our Hysteria2 test server (testdata/hysteria/server.go, on Debian's
// quic-go) for tests: built once per machine into a cache folder keyed by
// the source's digest, started on loopback by each test suite that needs it.
#pragma once

#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/base/base64.h"
#include "lib/base/testing/source_dir.h"
#include "lib/netio/testing/process.h"

namespace proxy::testing {

struct HysteriaServerOptions {
  std::filesystem::path certDir;  // holds cert.pem and key.pem
  std::string auth;
  std::string obfs;  // Salamander password; none when empty
  int hopPorts = 0;  // extra ports relayed to the server's
  bool noUdp = false;
};

class HysteriaServer {
 public:
  // The server binary, built when the cache has none for this source.
  static std::string Binary() {
    namespace fs = std::filesystem;
    fs::path src = fs::path(JUX_SOURCE_DIR) / "lib/proxy/testdata/hysteria/server.go";
    std::ifstream in(src, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string body = text.str();
    if (body.empty()) {
      ADD_FAILURE() << "cannot read " << src;
      return "";
    }
    uint8_t md[32];
    unsigned len = 0;
    EVP_Digest(body.data(), body.size(), md, &len, EVP_sha256(), nullptr);
    std::string tag = base::HexEncode(std::span<const uint8_t>(md, 8));
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    fs::path cache = xdg && *xdg ? fs::path(xdg)
                     : home && *home ? fs::path(home) / ".cache"
                                     : fs::temp_directory_path();
    cache /= "jux-test-peers";
    fs::path bin = cache / fmt::format("hy2server-{}", tag);
    if (fs::exists(bin)) return bin;
    fs::create_directories(cache);
    // Built under a name of its own, then renamed: other suites may race.
    fs::path tmp = cache / fmt::format("hy2server-{}.{}.tmp", tag, ::getpid());
    auto r = netio::nettest::Run(
        {"env", "GO111MODULE=off", "GOPATH=/usr/share/gocode", "GOFLAGS=",
         fmt::format("GOCACHE={}", (cache / "go-build").string()), "go", "build", "-o",
         tmp.string(), src.string()},
        std::chrono::minutes(5));
    if (!r || r->first != 0) {
      ADD_FAILURE() << "building the Hysteria2 test server failed (needs golang-go and "
                       "golang-github-lucas-clemente-quic-go-dev): "
                    << (r ? r->second : r.error().Message());
      return "";
    }
    fs::rename(tmp, bin);
    return bin;
  }

  explicit HysteriaServer(const HysteriaServerOptions& o) {
    std::string bin = Binary();
    if (bin.empty()) return;
    std::vector<std::string> argv = {bin,
                                     "-listen",
                                     "127.0.0.1:0",
                                     "-cert",
                                     (o.certDir / "cert.pem").string(),
                                     "-key",
                                     (o.certDir / "key.pem").string(),
                                     "-auth",
                                     o.auth};
    if (!o.obfs.empty()) argv.insert(argv.end(), {"-obfs", o.obfs});
    if (o.hopPorts > 0) argv.insert(argv.end(), {"-hop", std::to_string(o.hopPorts)});
    if (o.noUdp) argv.push_back("-no-udp");
    auto p = netio::nettest::Process::Start(argv);
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return;
    }
    proc_.emplace(std::move(*p));
    // The server names its port once it listens.
    for (int i = 0; i < 1000 && port_ == 0; i++) {
      std::string out = proc_->Output();
      if (auto at = out.find("listening on 127.0.0.1:"); at != std::string::npos) {
        std::istringstream(out.substr(at + 23)) >> port_;
        std::istringstream lines(out);
        for (std::string l; std::getline(lines, l);)
          if (l.starts_with("hop port ")) hops_.push_back(std::stoi(l.substr(9)));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) ADD_FAILURE() << "the Hysteria2 test server did not start: " << proc_->Output();
  }

  int Port() const { return port_; }
  int Pid() const { return proc_ ? proc_->pid() : -1; }
  const std::vector<int>& HopPorts() const { return hops_; }
  std::string Output() const { return proc_ ? proc_->Output() : ""; }

 private:
  std::optional<netio::nettest::Process> proc_;
  int port_ = 0;
  std::vector<int> hops_;
};

}  // namespace proxy::testing
