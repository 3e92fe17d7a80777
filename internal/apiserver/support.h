// The support chat through the service: the user's support code, the chat's
// messages and sending one, the same chat in the older shape that an older
// user interface reads (with its button that asks for a person), and the
// host names under which the site is known. The account talks to the site
// as the signed-in user; these routes check what the user typed and map
// the site's failures to replies.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/account.h"
#include "internal/api/policy.h"
#include "internal/apiserver/server.h"
#include "lib/base/clock.h"

namespace jux::apiserver {

// The account's side; without a signed-in user every call fails with the
// site client's refused-token error.
class Supporter {
 public:
  virtual ~Supporter() = default;
  // clientID is the client's own id of the message, passed on to the site.
  virtual base::Result<api::SupportChat> SendSupportMessage(const base::Context& ctx,
                                                            std::string_view text,
                                                            std::string_view clientID) = 0;
  virtual base::Result<api::SupportCode> SupportCode(const base::Context& ctx) = 0;
  // The messages after the one with id after; all of them for "".
  virtual base::Result<api::SupportChat> SupportMessages(const base::Context& ctx,
                                                         std::string_view after) = 0;
};

inline constexpr base::Duration kSupportReadLimit = std::chrono::seconds(30);
inline constexpr base::Duration kSupportSendLimit = std::chrono::seconds(90);
// The longest message, in code points.
inline constexpr size_t kSupportMaxRunes = 4000;
// What the older "ask for a person" button sends.
inline constexpr std::string_view kHumanRequestText =
    "Прошу передать мой вопрос сотруднику (кнопка «Позвать человека»).";

// Installs the two older routes ("/api/support/chat", "/api/support/human"),
// then "/api/site-hosts", "/api/support/code" and "/api/support/messages",
// each behind Guard(token). Deadlines and the older client ids are taken
// from clock. s must outlive the router.
void RegisterSupport(netio::ServeMux& mux, TokenFunc token, Supporter& s,
                     base::Clock& clock = base::RealClock());
void registerSupportCompat(netio::ServeMux& mux, const TokenFunc& token, Supporter& s,
                           base::Clock& clock);
// Sends text for an older client under a fresh client id ("c" and the
// Unix time in nanoseconds) and answers {"ok", "messages"} in the older
// shape.
void compatSend(netio::ResponseWriter& w, const netio::ServerRequest& r, Supporter& s,
                base::Clock& clock, std::string_view text);

// Fits an object whose methods have the account's shapes (Result or
// api::Decoded) to Supporter; o must outlive it.
template <class T>
class SupporterOf : public Supporter {
 public:
  explicit SupporterOf(T& o) : o_(o) {}
  base::Result<api::SupportChat> SendSupportMessage(const base::Context& ctx, std::string_view text,
                                                    std::string_view clientID) override {
    return api::ResultOf(o_.SendSupportMessage(ctx, text, clientID));
  }
  base::Result<api::SupportCode> SupportCode(const base::Context& ctx) override {
    return api::ResultOf(o_.SupportCode(ctx));
  }
  base::Result<api::SupportChat> SupportMessages(const base::Context& ctx,
                                                 std::string_view after) override {
    return api::ResultOf(o_.SupportMessages(ctx, after));
  }

 private:
  T& o_;
};

}  // namespace jux::apiserver
