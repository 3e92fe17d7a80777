// What the bed's site serves besides sign-in and the subscription: the
// policy with its signed part, the site's lists, notices and the signed
// registry of its addresses, each signed with keys of the bed's own that
// the bed's juxd is told to trust (see juxd_e2e.cpp); and the rest of the
// site's application API, answered as the site answers one account. Also
// names that the internet's resolver knows besides the bed's own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/domains/testing.h"
#include "internal/policysig/testing/signer.h"
#include "lib/netio/http_server.h"

namespace jux::e2e {

class SiteExtras {
 public:
  static SiteExtras& Get();

  // The settings that make the bed's juxd trust these keys and the site.
  std::map<std::string, std::string> Env(const std::string& siteURL) const;

  // Answers a request for a path it scripts (true); otherwise only adds the
  // registry's announcement to the headers, notes a device's registration,
  // and leaves the answer to the bed.
  bool Serve(netio::ResponseWriter& w, const netio::ServerRequest& r);
  // Answers the rest of the application API (true) as the site does for an
  // account with a subscription of these links: its servers, devices, free
  // plan, referral, support chat, hints and sign-in by code, and it takes
  // every report; false for a path the site does not have.
  bool ServeApp(netio::ResponseWriter& w, const netio::ServerRequest& r,
                const std::string& subscription);

  // The policy document the site answers with; payload, when given, goes
  // into its signed part, signed by the trusted key or, forged, by another.
  // Unset, the site answers with a signed policy that changes nothing.
  void SetPolicy(nlohmann::json outer, std::optional<nlohmann::json> payload = std::nullopt,
                 bool forged = false);
  // A list served at path; its digest, as a policy names it.
  std::string SetList(const std::string& path, std::string body);
  // The site's notices ("notices" of the answer) and the answer's entity tag;
  // unset, there are none.
  void SetNotices(nlohmann::json notices, std::string etag);
  // The registry at "/.well-known/jux-domains.json": version v naming sites,
  // signed by the trusted key or, forged, by another.
  void SetRegistry(int64_t v, const std::vector<std::string>& sites, bool forged = false);
  // Every answer of the site announces the registry's version v from now on.
  void AnnounceRegistry(int64_t v);
  // Every answer of the site announces the policy's version v from now on.
  void AnnouncePolicy(int64_t v);
  // Forgets every document: the site answers as it does unscripted again.
  void Clear();

  // A name the internet's resolver answers with ip.
  void AddName(const std::string& name, const std::string& ip);
  std::optional<std::string> Resolve(const std::string& lowerName);

 private:
  SiteExtras() = default;

  policysig::TestSigner policyKey_, forgedPolicyKey_;
  domains::testing::Key registryKey_, forgedRegistryKey_;

  struct Device {
    std::string name, type;
  };
  struct Message {
    int id;
    std::string from, text, at;
  };

  std::mutex mu_;  // guards every field below
  std::optional<std::string> policy_, notices_, registry_;
  std::string etag_;
  int64_t announced_ = 0, policyRev_ = 0;
  std::map<std::string, std::string> lists_, names_;
  std::map<std::string, Device> devices_;  // by hardware id, in the order of the ids
  std::vector<Message> chat_;
  bool approved_ = false;  // the device sign-in's code was approved
  int bugReports_ = 0;
};

// The current time as the site writes it (RFC 3339, UTC).
std::string SiteNow();

}  // namespace jux::e2e
