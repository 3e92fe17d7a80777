// The user's own servers: the saved list, "/api/own"'s records and the
// "own:<id>" selector.
#include "cmd/juxd/daemon_fixture_test.h"
#include "cmd/juxd/profiles_fixture_test.h"
#include "internal/state/cache_files.h"

namespace jux::juxd {
namespace {

core::Profile privateLine(std::string name, std::string host, std::string protocol,
                          std::string transport) {
  core::Profile p = line(std::move(name), std::move(host));
  p.Protocol = std::move(protocol);
  p.Transport = std::move(transport);
  p.Private = true;
  return p;
}

const core::Profile kAWG1 = privateLine("Свой AWG 1", "own.example.com", "awg", "awg");
const core::Profile kAWG2 = privateLine("Свой AWG 2", "own.example.com", "awg", "awg");
const core::Profile kXHTTP = privateLine("Свой XHTTP", "own.example.com", "vless", "xhttp");
const core::Profile kHy = privateLine("Свой Hy", "hy.example.com", "hysteria", "xhttp");
const core::Profile kShared = line("Общий", "other.example.com");

const char kOwn[] =
    R"([{"node_id":7,"name":"Дом","country":"NL","host":"OWN.Example.com",)"
    R"("socks":{"host":"own.example.com","port":1080,"user":"u","password":"p"}},)"
    R"({"node_id":8,"name":"Дача","host":"hy.example.com","socks":{"host":"hy.example.com","port":1081}},)"
    R"({"node_id":9,"name":"Пусто","host":"other.example.com"}])";

class Own : public ProfilesFixture {
 protected:
  void saveOwn(std::string own) {
    state::Subscription s;
    s.Body = "vless://u@x.example.com:443#X\n";
    s.ContentType = "text/plain";
    s.Own.text = std::move(own);
    ASSERT_TRUE(state::SaveSubscription(s));
  }
  std::string listed() {
    base::Json j;
    EXPECT_TRUE(base::ToJSONValue(d_->OwnServers(), j));
    return base::EncodeJSON(j);
  }
};

TEST_F(Own, ListWithProtocolsAndState) {
  EXPECT_EQ(listed(), "[]");
  saveOwn(kOwn);
  cache({kAWG1, kShared, kAWG2, kXHTTP, kHy});
  EXPECT_EQ(
      listed(),
      R"([{"nodeId":7,"name":"Дом","country":"NL","host":"OWN.Example.com","protocols":["awg","xhttp"],)"
      R"("state":"available","socks":{"host":"own.example.com","port":1080,"user":"u","password":"p"}},)"
      R"({"nodeId":8,"name":"Дача","host":"hy.example.com","protocols":["hy2"],"state":"available",)"
      R"("socks":{"host":"hy.example.com","port":1081}},)"
      R"({"nodeId":9,"name":"Пусто","host":"other.example.com","state":"unavailable"}])");

  // The engine up on one of its lines, with no session of the daemon's
  // behind it: not connected.
  startEngine();
  answering({kXHTTP.Name});
  ASSERT_FALSE(d_->eng->Connect(bg_, "own:7", false));
  EXPECT_EQ(d_->OwnServers()[0].State, "available");

  // The running session on one of its lines: connected, even once the lines
  // are gone.
  auto sess = std::make_shared<Session>(*d_);
  sess->profile = kXHTTP;
  sess->profile.Address = "own.EXAMPLE.com";
  {
    std::lock_guard lk(d_->mu);
    d_->sessions().cur = sess;
  }
  d_->dropProfiles();
  std::vector<apiserver::OwnServer> got = d_->OwnServers();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].State, "connected");
  EXPECT_TRUE(got[0].Protocols.empty());
  EXPECT_EQ(got[1].State, "unavailable");
  {
    std::lock_guard lk(d_->mu);
    d_->sessions().cur.reset();
  }

  // A saved list that does not decode is no list; the file is read anew.
  saveOwn(R"({"node_id":7})");
  EXPECT_EQ(listed(), "[]");
}

TEST_F(Own, Selector) {
  struct Case {
    const char* name;
    std::string own;
    std::set<std::string> answering;
    bool handled;
    std::string want;  // a profile name, or the error
  } cases[] = {
      {"own", kOwn, {}, false, ""},
      {"own:", R"([{"node_id":0,"name":"Ноль","host":"hy.example.com"}])", {kHy.Name}, true,
       kHy.Name},
      {"own:abc", kOwn, {}, true, "свой сервер 0 не найден"},
      {"own:12x", R"([{"node_id":0,"name":"Ноль","host":"hy.example.com"}])", {kHy.Name}, true,
       kHy.Name},
      {"own:5", kOwn, {}, true, "свой сервер 5 не найден"},
      {"own:9", kOwn, {}, true, "у своего сервера нет строк подключения"},
      {"own:7", kOwn, {}, true, "свой сервер не отвечает"},
      {"own:7", kOwn, {kXHTTP.Name}, true, kXHTTP.Name},
      {"own:7", R"({"node_id":7})", {kXHTTP.Name}, true, "свой сервер 7 не найден"},
  };
  const std::vector<core::Profile> list = {kAWG1, kShared, kAWG2, kXHTTP, kHy};
  for (const Case& c : cases) {
    saveOwn(c.own);
    answering(c.answering);
    {
      std::lock_guard lk(mu_);
      races_.clear();
    }
    Daemon::OwnChoice got = d_->chooseOwn(bg_, list, c.name);
    EXPECT_EQ(got.handled, c.handled) << c.name;
    if (!c.handled) continue;
    EXPECT_EQ(got.err ? got.err.Message() : got.profile.Name, c.want) << c.name;
  }

  // Through the engine's choice: no fallback to any other server.
  saveOwn(kOwn);
  answering({kShared.Name});
  {
    std::lock_guard lk(mu_);
    races_.clear();
  }
  auto r = d_->choose(bg_, list, "own:7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "свой сервер не отвечает");
  EXPECT_EQ(pickNow(), "own:7");
  std::lock_guard lk(mu_);
  EXPECT_EQ(races_, (std::vector<std::vector<std::string>>{{kAWG1.Name, kAWG2.Name, kXHTTP.Name}}));
}

// The session on a WireGuard line of the server asked for: no race tries
// that line (or another line on its keys) beside the session, and the user
// is told he is on the server when nothing else of it answers.
TEST_F(Own, TheSessionsOwnLineIsNeverRaced) {
  auto wgLine = [](const std::string& name, char own) {
    core::Profile p = testing::wgProfile(name, own, 2);
    p.Address = "own.example.com";
    p.Private = true;
    return p;
  };
  core::Profile wg = wgLine("Свой WG", 1), wgTwin = wgLine("Свой WG 2", 1);
  saveOwn(kOwn);
  d_->history = path::History::LoadHistory("", clock_);
  d_->prof.fastest = nullptr;  // the service's own race, over the scripted trials
  auto sess = std::make_shared<Session>(*d_);
  sess->profile = wg;
  {
    std::lock_guard lk(d_->mu);
    d_->sessions().cur = sess;
  }
  struct Case {
    std::string what;
    std::vector<core::Profile> list;
    std::set<std::string> ok;
    std::string want;  // a profile name, or the error
  } cases[] = {
      {"the session's lines alone",
       {wg, kShared, wgTwin},
       {wg.Name, wgTwin.Name},
       "уже подключено к \"Свой WG\": других строк у своего сервера нет"},
      {"another line silent",
       {wg, kShared, wgTwin, kXHTTP},
       {wg.Name, wgTwin.Name},
       "уже подключено к \"Свой WG\", остальные строки своего сервера не ответили"},
      {"another line answering", {wg, kShared, wgTwin, kXHTTP}, {kXHTTP.Name}, kXHTTP.Name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trialOK(c.ok);
    {
      std::lock_guard lk(mu_);
      trials_.clear();
    }
    Daemon::OwnChoice got = d_->chooseOwn(bg_, c.list, "own:7");
    EXPECT_EQ(got.err ? got.err.Message() : got.profile.Name, c.want);
    for (const std::string& name : trials()) EXPECT_EQ(name, kXHTTP.Name);
  }
  std::lock_guard lk(d_->mu);
  d_->sessions().cur.reset();
}

TEST_F(Own, SavedForm) {
  EXPECT_EQ(ownJSON({}), "");
  api::OwnServer s;
  s.NodeID = 3;
  s.Name = "Мой";
  s.Socks = api::OwnSocks5{"h", 1080, "", ""};
  EXPECT_EQ(ownJSON({s}), R"([{"node_id":3,"name":"Мой","socks":{"host":"h","port":1080}}])");
  saveOwn(ownJSON({s}));
  ASSERT_EQ(ownServersSaved().size(), 1u);
  EXPECT_EQ(ownServersSaved()[0], s);
  EXPECT_EQ(ownLabel(kHy), "hy2");
  EXPECT_EQ(ownLabel(kShared), "reality");
}

}  // namespace
}  // namespace jux::juxd
