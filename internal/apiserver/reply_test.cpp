/*
 * Checks the reply helpers without a server: a recorder stands in for the connection, and the
 * mapping functions are called directly on hand-built error chains. The tables and messages fix
 * the order in which those functions try their matches, so reordering the checks in siteErrorCode
 * shows up here.
 */
#include <gtest/gtest.h>

#include "internal/api/api.h"
#include "internal/apiserver/server.h"

namespace jux::apiserver {
namespace {

// Records what a handler writes.
class ReplyRecorder : public netio::ResponseWriter {
 public:
  netio::Header& header() override { return hdr; }
  void WriteHeader(int s) override {
    // The first status stays, as on a real connection, where it has already been sent.
    if (status == 0) status = s;
  }
  base::Status Write(std::string_view data) override {
    // A body written without a status implies 200, as HTTP servers commonly do.
    if (status == 0) status = 200;
    body.append(data);
    return base::Ok();
  }
  base::Status Flush() override { return base::Ok(); }

  netio::Header hdr;
  int status = 0;
  std::string body;
};

// A record that cannot be encoded: Raw holds broken JSON. The valid field before it shows that no
// partial text gets out.
struct Bad {
  base::RawJSON Raw{"{not json"};
  std::string Z = "z";
  template <class F>
  void Fields(F& f) {
    f.Record("Bad").Put("z", Z).Put("raw", Raw);
  }
};

TEST(WriteJSON, HeadersEscapingAndKeyOrder) {
  ReplyRecorder w;
  WriteJSON(w, 201, Obj{{"zeta", "<b>&"}, {"alpha", base::Json::array()}, {"mid", nullptr}});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.hdr.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.hdr.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body, R"({"alpha":[],"mid":null,"zeta":"\u003cb\u003e\u0026"})" "\n");

  // A record keeps its declared order; one that cannot be encoded leaves
  // the body empty but keeps the status.
  ReplyRecorder bad;
  WriteJSON(bad, 200, Bad{});
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, "");
}

TEST(FailureMapping, SiteErrorCodeRowsInOrder) {
  // Adds an outer error, so that a row passes only if the match looks down the chain.
  auto wrapped = [](const base::Error& e) { return base::Errorf("вход").Wrap(e); };
  // Builds a site refusal whose HTTP status sits in a SiteError detail, where base::As finds it.
  auto site = [](int status) {
    return base::Error::New("сайт сказал").WithDetail(api::SiteError{status, "bad", "сайт сказал"});
  };
  // 400 and 499 are the two ends of the range that maps to 409, and 503 lies outside it.
  // siteErrorCode does not name ErrCodeSent, so its 429 depends on what that error wraps or
  // carries. The two "wins over code" rows attach 400 and must still get the status of the site's
  // own error.
  struct Case {
    const char* name;
    base::Error err;
    int want;
  } cases[] = {
      {"unauthorized", wrapped(api::ErrUnauthorized), 401},
      {"device limit", api::ErrDeviceLimit, 403},
      {"revoked", wrapped(api::ErrRevoked), 403},
      {"rate limited", api::ErrRateLimited, 429},
      {"code already sent", wrapped(api::ErrCodeSent), 429},
      {"account deleted", api::ErrAccountDeleted, 403},
      {"site refusal 400", wrapped(site(400)), 409},
      {"site refusal 499", site(499), 409},
      {"site refusal 503", site(503), 502},
      {"error with code", MakeError(426, "update_required", base::Errorf("старая")), 426},
      {"site refusal wins over code", MakeError(400, site(409)), 409},
      {"fixed error wins over code", MakeError(400, api::ErrUnauthorized), 401},
      {"error without code", MakeError(0, "x", base::Errorf("y")), 502},
      {"unavailable", api::ErrUnavailable, 502},
      {"plain", base::Errorf("что-то"), 502},
  };
  for (const auto& c : cases) EXPECT_EQ(siteErrorCode(c.err), c.want) << c.name;
}

TEST(FailureMapping, ErrorCodeAndSiteMessage) {
  auto inner = MakeError(409, "system_conflict", base::Errorf("x"));
  // The code is found two wraps down, so the default 500 is not used.
  EXPECT_EQ(errorCode(base::Errorf("a").Wrap(base::Errorf("b").Wrap(inner)), 500), 409);
  EXPECT_EQ(errorCode(base::Errorf("plain"), 500), 500);
  // The first Error found decides, even when its code is 0.
  EXPECT_EQ(errorCode(MakeError(0, "r", inner), 502), 502);

  EXPECT_EQ(siteMessage(api::ErrNotFound), "На сайте это ещё не включено — попробуйте позже");
  EXPECT_EQ(siteMessage(base::Errorf("api: не найдено (route)")),
            "На сайте это ещё не включено — попробуйте позже");
  // The replacement needs the text at the very start; with a prefix before it, the message passes
  // through unchanged.
  EXPECT_EQ(siteMessage(base::Errorf("вход").Wrap(api::ErrNotFound)), "вход: api: не найдено");
  EXPECT_EQ(siteMessage(api::ErrRateLimited), api::ErrRateLimited.Message());
}

}  // namespace
}  // namespace jux::apiserver
