// A certificate authority for tests: a root made at start-up that issues
// leaf certificates, through any chain of intermediates, for any subject
// (a national root's name included) on demand. Keys are P-256.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/netio/tls.h"

namespace netio::nettest {

struct Name {
  std::string cn;
  std::string org;  // empty: no organisation
};

struct IssueOptions {
  // DNS names and IP addresses the leaf is valid for.
  std::vector<std::string> hosts;
  // The leaf's subject; its common name defaults to the first host.
  Name subject;
  // Intermediates between the root and the leaf, root side first; each is
  // made fresh for this call.
  std::vector<Name> intermediates;
  // A leaf whose validity ended yesterday.
  bool expired = false;
};

class TestCA {
 public:
  ~TestCA();
  static base::Result<std::unique_ptr<TestCA>> New(Name root = {"JUX Test Root CA", "JUX Test"});

  const std::string& RootPEM() const { return root_pem_; }
  std::shared_ptr<const CertPool> Pool() const { return pool_; }
  // The leaf and its intermediates (not the root) as a chain, with the leaf's key.
  base::Result<KeyPair> Issue(const IssueOptions& opts) const;

 private:
  TestCA() = default;
  void* root_key_ = nullptr;   // EVP_PKEY*
  void* root_cert_ = nullptr;  // X509*
  std::string root_pem_;
  std::shared_ptr<const CertPool> pool_;
};

// A self-signed root and its key, as PEM (for peers started as processes).
base::Result<KeyPair> SelfSigned(const Name& subject, const std::vector<std::string>& hosts);

}  // namespace netio::nettest
