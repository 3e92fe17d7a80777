// The scripted site and a state folder, with an account whose hooks reach them.
#pragma once

#include "internal/account/account.h"
#include "internal/account/fixture_test.h"
#include "internal/account/internal.h"
#include "internal/api/testing/endpoints.h"

namespace jux::account {

// Supplies an Account whose client and device hooks lead to the test server, and whose timeouts
// run on the fake clock.
class SiteTest : public WithStateDir<api::EndpointTest> {
 protected:
  void SetUp() override {
    WithStateDir<api::EndpointTest>::SetUp();
    SetClock(&clock_);
    acct_.NewClient = [this](std::string_view base) {
      // An empty base means the test server. Its own CA pool is passed because its certificate
      // would not be accepted otherwise.
      return api::New(base.empty() ? server_->URL() : std::string(base), "JuxTest/1",
                      api::Options{&clock_, server_->CA().Pool()});
    };
    acct_.Device = [this](state::State& st) -> base::Result<api::DeviceInfo> {
      deviceCalls_++;
      if (deviceFails_) return base::Fail(base::Error::New("устройство: модель не прочитать"));
      ASSIGN_OR_RETURN(std::string hwid, st.EnsureHwid());
      // A saved name wins; "Test PC" appears only when the state has none.
      if (st.DeviceName.empty()) st.DeviceName = "Test PC";
      st.DeviceType = "windows";
      return api::DeviceInfo{hwid, st.DeviceName, st.DeviceType};
    };
  }
  void TearDown() override {
    // Background tasks may still use the clock and the state folder, so they must end before
    // either goes away.
    WaitBackground();
    SetClock(nullptr);
    WithStateDir<api::EndpointTest>::TearDown();
  }
  // Requests the site saw for "METHOD /path".
  int sawRequests(const std::string& methodPath) {
    int n = 0;
    for (const auto& s : seen())
      if (s.method + " " + s.target.substr(0, s.target.find('?')) == methodPath) n++;
    return n;
  }

  Account acct_;
  int deviceCalls_ = 0;
  bool deviceFails_ = false;
  const base::Context bg_ = base::Context::Background();
};

}  // namespace jux::account
