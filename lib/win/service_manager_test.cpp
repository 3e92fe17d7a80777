/*
 * Runs the emulated service manager through its handle calls and checks both the codes returned
 * and the state left behind. Each test builds a manager of its own, connects to get a manager
 * handle and opens service handles through that. What a service handle may do depends on the
 * rights it was opened with, and an open handle also keeps a deleted service in being, so the
 * order of the closes matters.
 */
#include "lib/win/service_manager.h"

#include <gtest/gtest.h>

namespace win {
namespace {

TEST(EmulatedServiceManager, OpensQueriesAndClosesByName) {
  EmulatedServiceManager scm;
  // Names match whatever their case: the service is set as "Dnscache", opened as "DNSCACHE" and
  // changed as "dnscache".
  scm.SetState("Dnscache", kServiceRunning);
  ScHandle m = kInvalidScHandle, s = kInvalidScHandle;
  ASSERT_EQ(scm.OpenSCManager(kScManagerConnect, &m), kNoError);
  ASSERT_EQ(scm.OpenService(m, "DNSCACHE", kServiceQueryStatus, &s), kNoError);
  ServiceStatus st;
  ASSERT_EQ(scm.QueryServiceStatus(s, &st), kNoError);
  EXPECT_EQ(st.currentState, kServiceRunning);
  // The handle opened before this change must show the new state, so it refers to the service and
  // holds no snapshot.
  scm.SetState("dnscache", kServiceStopped);
  ASSERT_EQ(scm.QueryServiceStatus(s, &st), kNoError);
  EXPECT_EQ(st.currentState, kServiceStopped);
  EXPECT_EQ(scm.CloseServiceHandle(s), kNoError);
  EXPECT_EQ(scm.CloseServiceHandle(s), kErrorInvalidHandle);

  // A handle without the query right, a missing and a refused service.
  ASSERT_EQ(scm.OpenService(m, "Dnscache", kServiceStart, &s), kNoError);
  EXPECT_EQ(scm.QueryServiceStatus(s, &st), kErrorAccessDenied);
  scm.CloseServiceHandle(s);
  EXPECT_EQ(scm.OpenService(m, "Nope", kServiceQueryStatus, &s), kErrorServiceDoesNotExist);
  // s still held the closed handle's value, so this proves that a failed open overwrites it.
  EXPECT_EQ(s, kInvalidScHandle);
  EXPECT_EQ(Message(kErrorServiceDoesNotExist),
            "The specified service does not exist as an installed service.");
  scm.Deny("Dnscache");
  EXPECT_EQ(scm.OpenService(m, "Dnscache", kServiceQueryStatus, &s), kErrorAccessDenied);
  // s is no manager handle, and that is reported ahead of the refusal still set for the name.
  EXPECT_EQ(scm.OpenService(s, "Dnscache", kServiceQueryStatus, &s), kErrorInvalidHandle);
  scm.CloseServiceHandle(m);
  EXPECT_EQ(scm.OpenHandles(), 0);

  scm.FailConnect(kErrorAccessDenied);
  EXPECT_EQ(scm.OpenSCManager(kScManagerConnect, &m), kErrorAccessDenied);
  scm.Clear();
  EXPECT_EQ(scm.OpenSCManager(kScManagerConnect, &m), kNoError);
  EXPECT_EQ(scm.State("Dnscache"), std::nullopt);
  scm.CloseServiceHandle(m);
}

TEST(EmulatedServiceManager, DeletionWaitsForTheStopAndTheLastHandle) {
  EmulatedServiceManager scm;
  ScHandle m = kInvalidScHandle, s = kInvalidScHandle, s2 = kInvalidScHandle;
  ASSERT_EQ(scm.OpenSCManager(kScManagerConnect | kScManagerCreateService, &m), kNoError);
  ServiceConfig cfg{.startType = kServiceAutoStart, .binaryPathName = R"(C:\x.exe)"};
  ASSERT_EQ(scm.CreateService(m, "Svc", cfg, kServiceAllAccess, &s), kNoError);
  EXPECT_EQ(scm.CreateService(m, "SVC", cfg, kServiceAllAccess, &s2), kErrorServiceExists);
  ASSERT_EQ(scm.StartService(s), kNoError);
  EXPECT_EQ(scm.StartService(s), kErrorServiceAlreadyRunning);
  ASSERT_EQ(scm.OpenService(m, "svc", kServiceQueryStatus, &s2), kNoError);
  ASSERT_EQ(scm.DeleteService(s), kNoError);
  EXPECT_EQ(scm.DeleteService(s), kErrorServiceMarkedForDelete);
  scm.CloseServiceHandle(s);
  EXPECT_TRUE(scm.State("svc"));  // still running
  // A service marked for deletion can still be opened, which is how it gets stopped here.
  ASSERT_EQ(scm.OpenService(m, "svc", kServiceStop, &s), kNoError);
  ServiceStatus st;
  ASSERT_EQ(scm.ControlService(s, kServiceControlStop, &st), kNoError);
  EXPECT_EQ(st.currentState, kServiceStopped);
  scm.CloseServiceHandle(s);
  EXPECT_TRUE(scm.State("svc"));  // one handle left
  scm.CloseServiceHandle(s2);
  EXPECT_FALSE(scm.State("svc"));
  scm.CloseServiceHandle(m);
  EXPECT_EQ(scm.OpenHandles(), 0);
}

}  // namespace
}  // namespace win
