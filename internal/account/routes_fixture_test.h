// The local API's routes over the account, served on loopback, with the
// scripted site behind the account.
#pragma once

#include <memory>
#include <string>

#include "internal/account/site_fixture_test.h"
#include "internal/apiserver/server_fixture_test.h"

namespace jux::account {

class RoutesTest : public SiteTest {
 protected:
  void TearDown() override {
    if (local_) local_->Close();
    SiteTest::TearDown();
  }

  // Serves mux_; call once the routes are registered.
  void serve() {
    local_ = apiserver::serveLocal(mux_.AsHandler());
    ASSERT_TRUE(local_);
  }
  apiserver::TokenFunc token() {
    return [] { return std::string(kToken); };
  }
  apiserver::RawReply call(const std::string& method, const std::string& target,
                           const std::string& body = "") {
    return apiserver::roundTrip(local_->Addr().address,
                                apiserver::localRequest(kToken, method, target, body));
  }

  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
  netio::ServeMux mux_;
  std::unique_ptr<netio::Server> local_;
};

}  // namespace jux::account
