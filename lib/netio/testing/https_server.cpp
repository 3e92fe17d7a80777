/*
 * Serves HTTPS with certificates that a test CA issues when first asked for. Start binds the
 * listener and routes certificate lookups to chainFor, which answers from chains_ and fills it on
 * a miss. SetChain writes the same map under mu_.
 */
#include "lib/netio/testing/https_server.h"

#include "lib/netio/socket.h"

namespace netio::nettest {

base::Result<std::unique_ptr<HTTPSServer>> HTTPSServer::Start(Handler h, std::string listen,
                                                              std::unique_ptr<TestCA> ca,
                                                              bool http2) {
  std::unique_ptr<HTTPSServer> s(new HTTPSServer());
  if (!ca) {
    ASSIGN_OR_RETURN(ca, TestCA::New());
  }
  s->ca_ = std::move(ca);
  ServerOptions opts;
  // The callback's raw pointer stays valid after the return, since only the unique_ptr moves, not
  // the object.
  HTTPSServer* self = s.get();
  opts.tls.get_certificate = [self](std::string_view name) { return self->chainFor(name); };
  if (http2) {
    opts.enable_http2 = true;
  } else {
    opts.tls.alpn = {"http/1.1"};
  }
  ASSIGN_OR_RETURN(s->server_, Server::Bind("tcp", listen, std::move(opts)));
  ASSIGN_OR_RETURN(auto hp, SplitHostPort(s->server_->Addr().address));
  // Set before the server starts, because chainFor reads host_ without the lock.
  s->host_ = hp.first;
  s->server_->Start(std::move(h));
  return s;
}

HTTPSServer::~HTTPSServer() {
  // Closed here while mu_ and chains_, which the callback uses, still exist: declared after
  // server_, they are destroyed before it.
  if (server_) server_->Close();
}

std::string HTTPSServer::Address() const { return server_->Addr().address; }

std::string HTTPSServer::URL() const { return "https://" + Address(); }

TLSConfig HTTPSServer::ClientTLS() const {
  TLSConfig c;
  c.roots = ca_->Pool();
  return c;
}

void HTTPSServer::SetChain(const std::string& server_name, IssueOptions opts) {
  auto kp = ca_->Issue(opts);
  if (!kp) return;
  std::lock_guard lk(mu_);
  chains_[server_name] = *kp;
}

base::Result<KeyPair> HTTPSServer::chainFor(std::string_view server_name) {
  std::lock_guard lk(mu_);
  if (auto it = chains_.find(server_name); it != chains_.end()) return it->second;
  std::string name = server_name.empty() ? host_ : std::string(server_name);
  ASSIGN_OR_RETURN(KeyPair kp, ca_->Issue({.hosts = {name}}));
  chains_[std::string(server_name)] = kp;
  return kp;
}

}  // namespace netio::nettest
