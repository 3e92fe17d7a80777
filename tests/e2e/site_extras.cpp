#include "tests/e2e/site_extras.h"

#include "lib/base/clock.h"
#include "lib/base/digest.h"
#include "lib/base/timefmt.h"

namespace jux::e2e {

using json = nlohmann::json;

SiteExtras& SiteExtras::Get() {
  static SiteExtras* s = new SiteExtras;
  return *s;
}

std::map<std::string, std::string> SiteExtras::Env(const std::string& siteURL) const {
  return {{"JUX_E2E_POLICY_KEY", base::Base64Encode(policyKey_.Public())},
          {"JUX_E2E_DOMAINS_KEY", registryKey_.Public()},
          {"JUX_E2E_SITE", siteURL}};
}

bool SiteExtras::Serve(netio::ResponseWriter& w, const netio::ServerRequest& r) {
  std::optional<std::string> body;
  std::string etag;
  {
    std::lock_guard lk(mu_);
    if (announced_ > 0) w.header().Set("x-jux-domains", "v=" + std::to_string(announced_));
    if (policyRev_ > 0) w.header().Set("x-jux-policy", "v=" + std::to_string(policyRev_));
    if (r.path == "/api/public/app/policy") {
      body = policy_;
    } else if (r.path == "/api/public/app/notices") {
      body = notices_;
      etag = etag_;
    } else if (r.path == "/.well-known/jux-domains.json") {
      body = registry_;
    } else if (auto it = lists_.find(r.path); it != lists_.end()) {
      body = it->second;
    }
  }
  if (!body) return false;
  if (!etag.empty()) {
    if (r.header.Get("if-none-match") == etag) {
      w.WriteHeader(304);
      return true;
    }
    w.header().Set("ETag", etag);
  }
  w.header().Set("content-type", r.path.starts_with("/api/") ? "application/json" : "text/plain");
  (void)w.Write(*body);
  return true;
}

void SiteExtras::SetPolicy(json outer, std::optional<json> payload, bool forged) {
  if (payload) {
    std::string doc = payload->dump();
    policysig::Signed part = (forged ? forgedPolicyKey_ : policyKey_).SignedPart(doc);
    outer["signed"] = {{"payload", part.Payload}, {"sig", part.Sig}};
  }
  std::lock_guard lk(mu_);
  policy_ = outer.dump();
}

std::string SiteExtras::SetList(const std::string& path, std::string body) {
  std::string sum = base::SHA256Hex(body);
  std::lock_guard lk(mu_);
  lists_[path] = std::move(body);
  return sum;
}

void SiteExtras::SetNotices(json notices, std::string etag) {
  std::lock_guard lk(mu_);
  notices_ = json{{"notices", std::move(notices)}}.dump();
  etag_ = std::move(etag);
}

void SiteExtras::SetRegistry(int64_t v, const std::vector<std::string>& sites, bool forged) {
  std::string doc = (forged ? forgedRegistryKey_ : registryKey_).Registry(v, sites);
  std::lock_guard lk(mu_);
  registry_ = std::move(doc);
}

void SiteExtras::AnnounceRegistry(int64_t v) {
  std::lock_guard lk(mu_);
  announced_ = v;
}

void SiteExtras::AnnouncePolicy(int64_t v) {
  std::lock_guard lk(mu_);
  policyRev_ = v;
}

void SiteExtras::Clear() {
  std::lock_guard lk(mu_);
  policyRev_ = 0;
  policy_.reset();
  notices_.reset();
  registry_.reset();
  etag_.clear();
  announced_ = 0;
  lists_.clear();
}

void SiteExtras::AddName(const std::string& name, const std::string& ip) {
  std::lock_guard lk(mu_);
  names_[name] = ip;
}

std::optional<std::string> SiteExtras::Resolve(const std::string& lowerName) {
  std::lock_guard lk(mu_);
  auto it = names_.find(lowerName);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::string SiteNow() {
  base::Time now = std::chrono::floor<std::chrono::seconds>(base::RealClock().Now());
  return base::FormatRFC3339Nano(now);
}

}  // namespace jux::e2e
