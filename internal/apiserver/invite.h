// The account's dealings with the site beyond signing in: the anonymous
// sign-up, the free plan and trial, devices, links into the personal
// cabinet, the invitation with its QR code, and the sign-in of this device
// by another through a QR code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/api/account.h"
#include "internal/apiserver/account.h"
#include "internal/qrcode/qrcode.h"

namespace jux::apiserver {

// A cabinet address and whether it is the plain page instead of a one-time
// link.
struct CabinetAddress {
  std::string URL;
  bool Fallback = false;
};

// The account's side of these routes. Without a signed-in user every call
// but SignupAnon, StartDeviceLogin and PollDeviceLogin fails with the site
// client's refused-token error.
class Inviter {
 public:
  virtual ~Inviter() = default;
  virtual base::Result<api::FreePlan> ActivateFree(const base::Context& ctx) = 0;
  virtual base::Status ApproveDeviceLogin(const base::Context& ctx, std::string_view code) = 0;
  virtual base::Result<CabinetAddress> CabinetLink(const base::Context& ctx,
                                                   std::string_view page) = 0;
  virtual base::Result<api::DeviceLoginInfo> DeviceLoginInfo(const base::Context& ctx,
                                                             std::string_view code) = 0;
  virtual base::Result<api::DeviceList> Devices(const base::Context& ctx) = 0;
  virtual base::Result<api::FreePlan> Free(const base::Context& ctx) = 0;
  virtual base::Status FreeNudge(const base::Context& ctx, std::string_view stage,
                                 std::string_view action) = 0;
  virtual base::Result<LoginResult> PollDeviceLogin(const base::Context& ctx,
                                                    std::string_view code) = 0;
  virtual base::Result<api::Referral> Referral(const base::Context& ctx) = 0;
  virtual base::Status RemoveDevice(const base::Context& ctx, std::string_view hwid) = 0;
  // The 12 words of the new account's access key.
  virtual base::Result<std::string> SignupAnon(const base::Context& ctx) = 0;
  virtual base::Result<api::DeviceLogin> StartDeviceLogin(const base::Context& ctx) = 0;
  virtual base::Result<api::FreePlan> StartTrial(const base::Context& ctx) = 0;
};

inline constexpr base::Duration kSiteLimit = std::chrono::seconds(30);
inline constexpr base::Duration kShortSiteLimit = std::chrono::seconds(15);
// The nudge reads no further into its body.
inline constexpr size_t kNudgeBodyBytes = 1024;

// Installs the thirteen routes, each behind the guard; the ones that change
// something on the site take POST only. i must outlive the router.
void RegisterInvite(netio::ServeMux& mux, TokenFunc token, Inviter& i);

// The text as a QR symbol, or none (logged) when it cannot be encoded.
std::optional<qrcode::Matrix> qrOf(std::string_view text);
// The device sign-in code of the body {"code"}, normalised; answers 400
// and gives none when there is no code.
std::optional<std::string> readCode(netio::ResponseWriter& w, const netio::ServerRequest& r);
// The site's ways of saying that a device sign-in code expired or never
// existed.
bool badLoginCode(const base::Error& err);

// Fits an object whose methods have the account's shapes to Inviter; o must
// outlive it.
template <class T>
class InviterOf : public Inviter {
 public:
  explicit InviterOf(T& o) : o_(o) {}
  base::Result<api::FreePlan> ActivateFree(const base::Context& ctx) override {
    return api::ResultOf(o_.ActivateFree(ctx));
  }
  base::Status ApproveDeviceLogin(const base::Context& ctx, std::string_view code) override {
    return o_.ApproveDeviceLogin(ctx, code);
  }
  base::Result<CabinetAddress> CabinetLink(const base::Context& ctx,
                                           std::string_view page) override {
    auto r = o_.CabinetLink(ctx, page);
    if (!r) return base::Fail(r.error());
    return CabinetAddress{r->URL, r->Plain};
  }
  base::Result<api::DeviceLoginInfo> DeviceLoginInfo(const base::Context& ctx,
                                                     std::string_view code) override {
    return api::ResultOf(o_.DeviceLoginInfo(ctx, code));
  }
  base::Result<api::DeviceList> Devices(const base::Context& ctx) override {
    return api::ResultOf(o_.Devices(ctx));
  }
  base::Result<api::FreePlan> Free(const base::Context& ctx) override {
    return api::ResultOf(o_.Free(ctx));
  }
  base::Status FreeNudge(const base::Context& ctx, std::string_view stage,
                         std::string_view action) override {
    return o_.FreeNudge(ctx, stage, action);
  }
  base::Result<LoginResult> PollDeviceLogin(const base::Context& ctx,
                                            std::string_view code) override {
    return api::ResultOf(o_.PollDeviceLogin(ctx, code));
  }
  base::Result<api::Referral> Referral(const base::Context& ctx) override {
    return api::ResultOf(o_.Referral(ctx));
  }
  base::Status RemoveDevice(const base::Context& ctx, std::string_view hwid) override {
    return o_.RemoveDevice(ctx, hwid);
  }
  base::Result<std::string> SignupAnon(const base::Context& ctx) override {
    return api::ResultOf(o_.SignupAnon(ctx));
  }
  base::Result<api::DeviceLogin> StartDeviceLogin(const base::Context& ctx) override {
    return api::ResultOf(o_.StartDeviceLogin(ctx));
  }
  base::Result<api::FreePlan> StartTrial(const base::Context& ctx) override {
    return api::ResultOf(o_.StartTrial(ctx));
  }

 private:
  T& o_;
};

}  // namespace jux::apiserver
