// An in-process HTTPS server on loopback for tests of TLS clients. Its test
// CA issues a chain for each server name on demand; a test may set the chain
// a name gets (a national root's name, intermediates, an expired leaf).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/netio/http_server.h"
#include "lib/netio/testing/test_ca.h"

namespace netio::nettest {

class HTTPSServer {
 public:
  // Listens on listen ("127.0.0.1:0", "[::1]:0") and serves h; with http2,
  // clients that offer "h2" get HTTP/2.
  static base::Result<std::unique_ptr<HTTPSServer>> Start(Handler h,
                                                          std::string listen = "127.0.0.1:0",
                                                          std::unique_ptr<TestCA> ca = nullptr,
                                                          bool http2 = false);
  ~HTTPSServer();

  // "https://<ip>:<port>" of the listener.
  std::string URL() const;
  std::string Address() const;
  TestCA& CA() { return *ca_; }
  // A client TLS configuration that trusts the test CA.
  TLSConfig ClientTLS() const;
  // The chain presented for server_name from now on ("" is a client without SNI).
  void SetChain(const std::string& server_name, IssueOptions opts);
  Server& server() { return *server_; }

 private:
  HTTPSServer() = default;
  base::Result<KeyPair> chainFor(std::string_view server_name);

  std::unique_ptr<TestCA> ca_;
  std::unique_ptr<Server> server_;
  std::string host_;
  std::mutex mu_;  // guards chains_
  std::map<std::string, KeyPair, std::less<>> chains_;
};

}  // namespace netio::nettest
