// The account behind the local API's notice, reset and support routes,
// against the scripted site.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/account/routes_fixture_test.h"
#include "internal/apiserver/service.h"
#include "internal/apiserver/support.h"
#include "internal/state/cache_files.h"

namespace jux::account {
namespace {

namespace fs = std::filesystem;

// Puts the notice, reset and support routes on one mux over the fixture's account, through the
// adapters services_ and support_. The registrations come before serve(), so the routes are in
// place when the first call arrives.
class ServiceRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    apiserver::RegisterNotices(mux_, token(), services_);
    apiserver::RegisterReset(mux_, token(), services_);
    apiserver::RegisterSupport(mux_, token(), support_, clock_);
    serve();
  }

  // Writes a signed-in state directly, with no login request to upset the request counts. BaseURL
  // points at the scripted server, so whatever the account asks of its site lands there. The
  // policy version is given twice, in the raw text and as a field, and the two must agree.
  void signIn() {
    state::State st;
    st.AppToken = "T1";
    st.Hwid = "0123456789abcdef0123456789abcdef";
    st.DeviceName = "PC";
    st.DeviceType = "windows";
    st.BaseURL = server_->URL();
    st.Policy.Raw.text = R"({"version":2,"settings":{"tunnel":{"dpi":"fragment"}}})";
    st.Policy.Version = 2;
    save(st);
  }

  // Both adapters are built from acct_, which belongs to a base class and therefore exists before
  // them.
  apiserver::AccountServicesOf<Account> services_{acct_};
  apiserver::SupporterOf<Account> support_{acct_};
};

TEST_F(ServiceRoutesTest, SupportChatThroughTheSite) {
  // Signed out, the account refuses before asking the site.
  size_t asked = requests();
  for (const char* path : {"/api/support/code", "/api/support/messages", "/api/support/chat"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, R"({"error":"api: неверный или отозванный токен"})"
                      "\n");
  }
  EXPECT_EQ(requests(), asked);

  signIn();
  script({{"POST /api/public/app/support/messages",
           {200, R"({"messages":[{"id":5,"from":"agent","text":"Здравствуйте","at":"t1"}],)"
                 R"("agent_typing":true})"}}});
  // 4000 letters of two bytes each make 8000 bytes. The text must reach the site whole, with just
  // the spaces and the line break around it trimmed.
  std::string text;
  for (int i = 0; i < 4000; i++) text += "ё";
  auto r = call("POST", "/api/support/messages",
                base::EncodeJSON(base::Json{{"text", "  " + text + "\n"}, {"clientId", "m-1"}}));
  EXPECT_EQ(r.status, 200);
  // The reply is rewritten for the interface: the numeric id 5 becomes the string "5", and
  // agent_typing becomes agentTyping.
  EXPECT_EQ(r.body, R"({"agentTyping":true,"messages":[{"id":"5","from":"agent",)"
                    R"("text":"Здравствуйте","at":"t1"}]})"
                    "\n");
  // This must stop the test on failure, because seen().back() needs a recorded request. The body
  // shows the renaming in the other direction, from clientId to client_msg_id.
  ASSERT_EQ(sawRequests("POST /api/public/app/support/messages"), 1);
  auto sent = base::Json::parse(seen().back().body);
  EXPECT_EQ(sent["text"], text);
  EXPECT_EQ(sent["client_msg_id"], "m-1");

  // A site without the chat: the older interface hides it.
  script({});
  r = call("GET", "/api/support/chat");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"enabled":false,"messages":[]})"
                    "\n");
  // Reading hides the absent chat behind a 200, but sending has to report it: 501 with a reason
  // code that the caller can test.
  r = call("POST", "/api/support/chat", R"({"text":"алло"})");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(base::Json::parse(r.body)["reason"], "support_unavailable");
}

TEST_F(ServiceRoutesTest, NoticesAndReset) {
  signIn();
  script({});
  state::Notices n;
  // The second notice carries a javascript: link. It stays in the list, but its url field is left
  // out, so the interface gets nothing to open.
  n.Items = {{.ID = "a", .Title = "Акция", .URL = "https://jux.example/sale"},
             {.ID = "b", .Title = "Ловушка", .URL = "javascript:alert(document.cookie)"}};
  ASSERT_TRUE(n.Save());
  auto list = base::Json::parse(call("GET", "/api/notices").body)["notices"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["url"], "https://jux.example/sale");
  EXPECT_FALSE(list[1].contains("url"));

  // No body: every notice.
  EXPECT_EQ(call("POST", "/api/notices/dismiss").status, 200);
  // The notices are loaded again from storage, so this checks what was saved. Dismissing also
  // marks a notice as seen.
  for (const auto& item : state::LoadNotices().Items) {
    EXPECT_TRUE(item.Dismissed) << item.ID;
    EXPECT_TRUE(item.Seen) << item.ID;
  }
  // With ids and undo, the same route takes a dismissal back.
  EXPECT_EQ(call("POST", "/api/notices/dismiss", R"({"ids":["a"],"undo":true})").status, 200);
  EXPECT_FALSE(state::LoadNotices().Items[0].Dismissed);

  // A body whose value runs past 1 KiB keeps the user's own configurations.
  fs::path own = root_ / "dir" / "profiles.d" / "a.conf";
  fs::create_directories(own.parent_path());
  std::ofstream(own) << "x";
  // The padding alone is 2048 bytes. The reset still answers 200 but acts as if "own" had not been
  // given, and the sign-in survives it. The short body further down carries the same "own" and
  // does remove the file.
  std::string big = R"({"own":true,"pad":")" + std::string(2048, 'x') + R"("})";
  EXPECT_EQ(call("POST", "/api/reset", big).status, 200);
  EXPECT_TRUE(fs::exists(own));
  EXPECT_EQ(load().AppToken, "T1");
  EXPECT_EQ(call("POST", "/api/reset", R"({"own":true})").status, 200);
  EXPECT_FALSE(fs::exists(own));
}

}  // namespace
}  // namespace jux::account
