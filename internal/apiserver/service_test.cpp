#include "internal/apiserver/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/apiserver/server_fixture_test.h"

namespace jux::apiserver {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A set error wins over the value. V is taken by value, so the stand's own copy stays as the test
// set it and can be answered again.
template <class V>
base::Result<V> give(const base::Error& e, V v) {
  if (e) return base::Fail(e);
  return v;
}
// The same rule as give() for calls that answer no value.
base::Status status(const base::Error& e) {
  if (e) return base::Fail(e);
  return base::Ok();
}

// Notes each call by name; every call fails with err when it is set.
class Recorder {
 public:
  // Swaps an empty list in under the lock, so a call is reported once.
  std::vector<std::string> taken() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }
  // Stays set until a test changes it, so one assignment can cover a whole loop of requests.
  base::Error err;

 protected:
  // The call is written down before the error is returned, so failed calls appear in taken() too.
  base::Error note(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
    return err;
  }

 private:
  std::mutex mu_;  // guards calls_
  std::vector<std::string> calls_;
};

// The daemon's programs: SetDirect changes what the listing shows. Each
// call notes the time left on its deadline and may move the clock on.
class AppsStand : public Apps {
 public:
  // The clock has to be the one given to RegisterApps; otherwise advancing it would not shorten
  // the deadline the calls see.
  explicit AppsStand(base::ManualClock& clock) : clock_(clock) {}
  // Covers the three outcomes the route tells apart or folds together: bytes, an empty icon, and
  // an error.
  base::Result<std::string> AppIcon(const base::Context&, const std::string& id) override {
    std::lock_guard lk(mu);
    if (id == "tg") return "\x89PNG-bytes"s;
    if (id == "blank") return ""s;
    return base::Fail(base::Errorf("apps: у {} нет значка", id));
  }
  base::Result<List> ListApps(const base::Context& ctx, bool refresh) override {
    std::lock_guard lk(mu);
    calls.push_back(refresh ? "ListApps refresh" : "ListApps");
    // Remaining() is dereferenced unchecked, so this stand works only under a context that has a
    // deadline, which the "/api/apps" handler provides.
    left.push_back(*ctx.Remaining());
    if (listErr) return base::Fail(listErr);
    List l;
    for (const auto& [id, direct] : apps)
      l.Apps.push_back({id, id, "messenger", true, false, direct});
    l.Active = true;
    return l;
  }
  // Replaces the whole choice: a program missing from ids is turned off. With setErr the call and
  // its time are still recorded, but apps is left alone.
  base::Status SetDirect(const base::Context& ctx, const std::vector<std::string>& ids) override {
    std::lock_guard lk(mu);
    calls.push_back("SetDirect " + std::to_string(ids.size()));
    // Noted before the clock moves, so the first entry is the full limit; the 5 seconds spent here
    // show up in the next call's entry.
    left.push_back(*ctx.Remaining());
    clock_.Advance(std::chrono::seconds(5));
    if (setErr) return base::Fail(setErr);
    for (auto& [id, direct] : apps) direct = std::find(ids.begin(), ids.end(), id) != ids.end();
    return base::Ok();
  }

  std::mutex mu;  // guards everything below
  std::vector<std::pair<std::string, bool>> apps = {{"tg", true}, {"steam", false}};
  std::vector<std::string> calls;
  std::vector<base::Duration> left;
  base::Error setErr, listErr;

 private:
  base::ManualClock& clock_;
};

class ServiceRoutesTest : public ServerFixture {
 protected:
  // Moves only when told to, so time left on a deadline can be compared exactly.
  base::ManualClock clock_;
  LogCapture log_;
};

// Routes go on the mux before start(), and all requests of a test share the one stand a_.
class AppsRoutesTest : public ServiceRoutesTest {
 protected:
  void SetUp() override {
    RegisterApps(mux_, tokenFunc(), a_, clock_);
    start();
  }
  // Locks the stand's own mutex, since request handling writes the same list.
  std::vector<std::string> calls() {
    std::lock_guard lk(a_.mu);
    return std::exchange(a_.calls, {});
  }
  // Built from clock_, which belongs to the base class and so already exists at this point.
  AppsStand a_{clock_};
};

TEST_F(AppsRoutesTest, PostSetsThenAnswersTheFreshListUnderOneDeadline) {
  // An empty list is a real choice: tg starts out direct and the reply shows it turned off.
  auto r = call("POST", "/api/apps", R"({"direct":[]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      body(
          R"({"active":true,"apps":[)"
          R"({"id":"tg","name":"tg","kind":"messenger","icon":true,"running":false,"direct":false},)"
          R"({"id":"steam","name":"steam","kind":"messenger","icon":true,"running":false,"direct":false}]})"));
  // The listing comes after the change; the other order would answer the old flags.
  EXPECT_EQ(calls(), (std::vector<std::string>{"SetDirect 0", "ListApps"}));
  {
    // SetDirect took 5 s of the 20 that both share.
    std::lock_guard lk(a_.mu);
    EXPECT_EQ(a_.left,
              (std::vector<base::Duration>{std::chrono::seconds(20), std::chrono::seconds(15)}));
  }

  // The refresh query works on a POST too, while the "true" of the GET below does not count.
  EXPECT_EQ(call("POST", "/api/apps?refresh=1", R"({"direct":["steam"]})").status, 200);
  EXPECT_EQ(calls(), (std::vector<std::string>{"SetDirect 1", "ListApps refresh"}));
  EXPECT_EQ(call("GET", "/api/apps?refresh=true").status, 200);
  EXPECT_EQ(calls(), (std::vector<std::string>{"ListApps"}));
}

TEST_F(AppsRoutesTest, ABadListChangesNothing) {
  // No body, a cut-off object and a string in place of the list: all are refused while decoding,
  // before SetDirect.
  for (std::string bad : {""s, "{"s, R"({"direct":"tg"})"s}) {
    auto r = call("POST", "/api/apps", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, errorBody("некорректный список"));
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(AppsRoutesTest, FailuresTakeTheirStatusFromAnError) {
  // The error carries a status, a code and a text. The reply takes the status and the text, and
  // the code "busy" is not in the body.
  a_.setErr = MakeError(409, "busy", base::Errorf("правила заняты"));
  auto r = call("POST", "/api/apps", R"({"direct":["tg"]})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorBody("правила заняты"));
  // ListApps is missing from the record: the failed change ended the request.
  EXPECT_EQ(calls(), (std::vector<std::string>{"SetDirect 1"}));

  // This error names no status, so the handler's fallback of 500 applies. setErr is still set but
  // a GET does not reach SetDirect.
  a_.listErr = base::Errorf("scan failed");
  r = call("GET", "/api/apps");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("scan failed"));
}

TEST_F(AppsRoutesTest, IconIsPngOrTheRoutersPlainNotFound) {
  // Two ids are given and the first is served; steam has no icon in the stand, so taking the
  // second would give 404.
  auto r = call("GET", "/api/apps/icon?id=tg&id=steam");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.head.find("Content-Type: image/png"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("Cache-Control: max-age=3600"), std::string::npos) << r.head;
  EXPECT_EQ(r.body, "\x89PNG-bytes");
  // An unknown id, an empty icon and no id at all end in the same reply.
  for (const char* target :
       {"/api/apps/icon?id=nope", "/api/apps/icon?id=blank", "/api/apps/icon"}) {
    r = call("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    EXPECT_NE(r.head.find("text/plain"), std::string::npos) << target;
  }
}

// Game mode, with or without the optional parts.
class GamerStand : public Gamer {
 public:
  base::Result<apiserver::GamesInfo> GamesInfo() override {
    std::lock_guard lk(mu);
    calls.push_back("GamesInfo");
    return give(err, info);
  }
  // Keeps the decoded change in last for the tests to inspect and answers info as it stands; the
  // update is not applied to it.
  base::Result<apiserver::GamesInfo> UpdateGames(const GamesUpdate& up) override {
    std::lock_guard lk(mu);
    calls.push_back("UpdateGames");
    last = up;
    return give(err, info);
  }
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  std::mutex mu;  // guards everything below
  std::vector<std::string> calls;
  std::optional<GamesUpdate> last;
  apiserver::GamesInfo info;
  base::Error err;
};

// Shares the base's mutex and call list, so the order of RescanGames and GamesInfo shows in one
// record. GameIcon is not recorded.
class FullGamerStand : public GamerStand, public GameIconer, public GamesRescanner {
 public:
  base::Result<std::string> GameIcon(const std::string& id) override {
    std::lock_guard lk(mu);
    if (auto it = icons.find(id); it != icons.end()) return it->second;
    return base::Fail(base::Errorf("no icon"));
  }
  void RescanGames() override {
    std::lock_guard lk(mu);
    calls.push_back("RescanGames");
  }
  // Filled by a test before it sends the requests that read it.
  std::map<std::string, std::string> icons;
};

class GamesRoutesTest : public ServiceRoutesTest {
 protected:
  void SetUp() override {
    RegisterGames(mux_, tokenFunc(), g_);
    start();
  }
  FullGamerStand g_;
};

TEST_F(GamesRoutesTest, GetRescansOnlyForRefreshOne) {
  g_.info.Enabled = true;
  // The reply below lists this game without its "cs2.exe" entry and without the false flag, so the
  // expected text also pins what is left out.
  g_.info.Catalog = {{"cs2", "Counter-Strike 2", {"cs2.exe"}, {"DE", "FI"}, false, true}};
  g_.info.Node = "🇩🇪 Германия";
  g_.info.NodeCountry = "DE";
  auto r = call("GET", "/api/games?refresh=true");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      body(
          R"({"enabled":true,"auto":false,"selected":[],"running":[],)"
          R"("catalog":[{"id":"cs2","name":"Counter-Strike 2","countries":["DE","FI"],"p2p":true}],)"
          R"("countries":[],"node":"🇩🇪 Германия","nodeCountry":"DE","near":false,)"
          R"("installed":[],"icons":[],"available":[]})"));
  // "true" is not "1", so no rescan is recorded.
  EXPECT_EQ(g_.taken(), (std::vector<std::string>{"GamesInfo"}));
  EXPECT_EQ(call("GET", "/api/games?refresh=1").status, 200);
  // The rescan has to be recorded first, or this reply would still show the older findings.
  EXPECT_EQ(g_.taken(), (std::vector<std::string>{"RescanGames", "GamesInfo"}));
}

TEST_F(GamesRoutesTest, PostKeepsAbsentApartFromFalse) {
  EXPECT_EQ(call("POST", "/api/games", R"({"enabled":false})").status, 200);
  ASSERT_TRUE(g_.last);
  // Compares an optional with a bool: it holds only if the member is present and false. An absent
  // member would not equal false.
  EXPECT_EQ(g_.last->Enabled, false);
  // Here the optional itself is tested, so this checks absence and not the value.
  EXPECT_FALSE(g_.last->Auto);
  EXPECT_FALSE(g_.last->Selected);

  EXPECT_EQ(call("POST", "/api/games", R"({"auto":true,"selected":[]})").status, 200);
  EXPECT_FALSE(g_.last->Enabled);
  EXPECT_EQ(g_.last->Auto, true);
  // Present but empty: the list was sent as [], which must not be taken for a member left out.
  ASSERT_TRUE(g_.last->Selected);
  EXPECT_TRUE(g_.last->Selected->empty());
}

TEST_F(GamesRoutesTest, MethodsBodiesAndFailures) {
  for (const char* method : {"PUT", "DELETE"}) {
    auto r = call(method, "/api/games");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, errorBody("нужен GET или POST"));
  }
  // HEAD is not treated as a GET by this route.
  EXPECT_EQ(head("/api/games").status, 405);

  // A value that runs past 64 KiB, and one that ends before it with more
  // bytes after.
  std::string big = R"({"selected":[")" + std::string(70'000, 'x') + R"("]})";
  // The limit is 64 << 10 = 65,536 bytes and the string alone is 70,000, so its closing quote is
  // never seen and the value does not decode.
  auto r = call("POST", "/api/games", big);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("не разобрать запрос"));
  // Here the value ends after 16 bytes; the 70,000 spaces behind it take the body past the limit
  // without harm.
  EXPECT_EQ(call("POST", "/api/games", R"({"enabled":true})" + std::string(70'000, ' ')).status,
            200);
  EXPECT_EQ(call("POST", "/api/games", "").status, 400);
  // One entry from three POSTs: only the padded one got to the backend. The PUT, DELETE and HEAD
  // requests above left no trace either.
  EXPECT_EQ(g_.taken(), (std::vector<std::string>{"UpdateGames"}));

  // The backend failing to read its state is the request's fault here.
  g_.err = MakeError(500, base::Errorf("games: нет состояния"));
  for (const char* method : {"GET", "POST"}) {
    // "{}" decodes to a change with each member absent, so the POST gets past decoding and meets
    // the backend's error. The 500 it names is answered as 400.
    r = call(method, "/api/games", "{}");
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(r.body, errorBody("games: нет состояния"));
  }
}

TEST_F(GamesRoutesTest, IconTypedBySniffing) {
  struct Case {
    std::string id, bytes, type;
  };
  // The s suffix keeps the zero bytes; a plain literal turned into a string would stop at the
  // first one. The jpeg entry uses the octal \030 because a hex escape would swallow the E of
  // "Exif" as one more digit. The last entry matches no known format and gets the general type.
  std::vector<Case> cases = {
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"gif", "GIF89a\x10\0\x10\0"s, "image/gif"},
      {"jpeg", "\xFF\xD8\xFF\xE1\0\030Exif"s, "image/jpeg"},
      {"webp", "RIFF\x1A\0\0\0WEBPVP8L"s, "image/webp"},
      {"ico", "\0\0\x01\0\x02\0\x20\x20"s, "image/x-icon"},
      {"random", "\x13\x9C\x02\xE7\x55\x00\xA1"s, "application/octet-stream"},
  };
  for (const auto& c : cases) g_.icons[c.id] = c.bytes;
  for (const auto& c : cases) {
    auto r = call("GET", "/api/games/icon?id=" + c.id);
    EXPECT_EQ(r.status, 200) << c.id;
    // The trailing line break pins the whole header value, so a type with something appended would
    // not match.
    EXPECT_NE(r.head.find("Content-Type: " + c.type + "\r\n"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("Cache-Control: max-age=3600"), std::string::npos) << r.head;
    // Compares the bytes including the zeros, so a body cut at the first zero fails.
    EXPECT_EQ(r.body, c.bytes) << c.id;
  }
  g_.icons["empty"] = "";
  // Both cases answer 404 with no text, unlike the program icons, whose 404 carries the router's
  // page.
  for (const char* target : {"/api/games/icon?id=empty", "/api/games/icon?id=missing"}) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "") << target;
  }
}

TEST_F(ServiceRoutesTest, GamesWithoutIconsOrRescan) {
  // Implements Gamer alone, so both casts in RegisterGames give null.
  GamerStand plain;
  RegisterGames(mux_, tokenFunc(), plain);
  start();
  auto r = call("GET", "/api/games/icon?id=cs2");
  EXPECT_EQ(r.status, 404);
  // The router's own text, not the handler's empty 404: the icon path was never registered.
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(call("GET", "/api/games?refresh=1").status, 200);
  // The refresh is ignored without an error when the backend cannot rescan.
  EXPECT_EQ(plain.taken(), (std::vector<std::string>{"GamesInfo"}));
}

// The account's notices, overrides, policy and reset.
class ServiceAccountStand : public Recorder,
                            public Noticer,
                            public Overrider,
                            public Policer,
                            public Resetter {
 public:
  base::Status ClearDismissed() override { return status(note("ClearDismissed")); }
  // Arguments go into the recorded text, so one string comparison checks the call and what it was
  // given, such as "DismissNotices [a] undo".
  base::Status DismissNotices(const std::vector<std::string>& ids, bool undo) override {
    return status(note("DismissNotices " + joined(ids) + (undo ? " undo" : "")));
  }
  base::Status MarkNoticesSeen(const std::vector<std::string>& ids) override {
    return status(note("MarkNoticesSeen " + joined(ids)));
  }
  base::Result<std::vector<Notice>> Notices() override { return give(note("Notices"), notices); }
  base::Status ClearOverrides() override { return status(note("ClearOverrides")); }
  base::Result<std::vector<Override>> ImportOverrides(std::string_view text) override {
    return give(note("ImportOverrides " + std::string(text)), overrides);
  }
  // Has no way to report a failure, so the error from note() is dropped and only the call is kept.
  void LoadOverrides() override { (void)note("LoadOverrides"); }
  base::Result<std::vector<Override>> Overrides() override {
    return give(note("Overrides"), overrides);
  }
  // The return type needs its namespace because inside the class the plain name means the method.
  base::Result<apiserver::PolicyInfo> PolicyInfo() override {
    return give(note("PolicyInfo"), policy);
  }
  base::Result<apiserver::PolicyInfo> ResetPolicy() override {
    return give(note("ResetPolicy"), policy);
  }
  base::Status Reset(bool own) override { return status(note(own ? "Reset own" : "Reset")); }

  std::vector<Notice> notices;
  std::vector<Override> overrides;
  apiserver::PolicyInfo policy;

 private:
  // A space goes in once something follows the bracket: no ids give "[]", and a and b give "[a
  // b]".
  static std::string joined(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (const auto& id : ids) out += (out.size() > 1 ? " " : "") + id;
    return out + "]";
  }
};

class AccountServiceRoutesTest : public ServiceRoutesTest {
 protected:
  void SetUp() override {
    RegisterNotices(mux_, tokenFunc(), a_);
    RegisterOverrides(mux_, tokenFunc(), a_);
    RegisterPolicy(mux_, tokenFunc(), a_);
    RegisterReset(mux_, tokenFunc(), a_);
    // Shows that registering alone loads the overrides, once and before the server starts. Taking
    // the record here also leaves it empty for the tests.
    EXPECT_EQ(a_.taken(), (std::vector<std::string>{"LoadOverrides"}));
    start();
  }
  ServiceAccountStand a_;
};

TEST_F(AccountServiceRoutesTest, NoticesOfferOnlyWebLinks) {
  EXPECT_EQ(call("GET", "/api/notices").body, body(R"({"notices":[]})"));
  // Only the first link is a web link with a host. The others fail by scheme or, for
  // "http:relative", by the missing host.
  a_.notices = {
      {"a", "2026-12-01T10:00:00Z", "Акция", "Скидка", "https://jux.example/sale", "", false,
       false},
      {"b", "2026-12-01T10:00:00Z", "Ловушка", "Жми", "javascript:alert(1)", "warn", true, true},
      {"c", "2026-12-01T10:00:00Z", "Файл", "", "file:///C:/Windows", "", false, false},
      {"d", "2026-12-01T10:00:00Z", "Без хоста", "", "http:relative", "", false, false},
  };
  auto r = call("GET", "/api/notices");
  EXPECT_EQ(r.status, 200);
  // All four notices stay in the list: a refused link costs a notice its "url" member, not its
  // place. An empty level and a false dismissed are left out too.
  EXPECT_EQ(
      r.body,
      body(
          R"({"notices":[)"
          R"({"id":"a","at":"2026-12-01T10:00:00Z","title":"Акция","text":"Скидка","url":"https://jux.example/sale","seen":false},)"
          R"({"id":"b","at":"2026-12-01T10:00:00Z","title":"Ловушка","text":"Жми","level":"warn","seen":true,"dismissed":true},)"
          R"({"id":"c","at":"2026-12-01T10:00:00Z","title":"Файл","text":"","seen":false},)"
          R"({"id":"d","at":"2026-12-01T10:00:00Z","title":"Без хоста","text":"","seen":false}]})"));

  struct {
    std::string url;
    bool safe;
  } cases[] = {{"https://jux.example/x", true},
               {"HTTP://jux.example", true},
               {"javascript:alert(1)", false},
               {"JavaScript://jux.example/%0aalert(1)", false},
               {"data:text/html,x", false},
               {"//jux.example/x", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(safeNoticeURL(c.url), c.safe) << c.url;
}

TEST_F(AccountServiceRoutesTest, NoticeChangesTakeNoBodyAsEveryNoticeAndRefuseABrokenOne) {
  for (const char* path : {"/api/notices/dismiss", "/api/notices/seen"}) {
    // Cut-off JSON, a string in place of the list, and an unfinished array. Reading one of these
    // as an empty body would change every notice.
    for (const char* broken : {"{broken", R"({"ids":"a"})", "[1,"}) {
      auto r = call("POST", path, broken);
      EXPECT_EQ(r.status, 400) << path << " " << broken;
      EXPECT_EQ(r.body, errorBody("некорректный запрос"));
    }
  }
  EXPECT_TRUE(a_.taken().empty());
  // Whitespace alone counts as no body, and both reach the backend as an empty list.
  struct {
    std::string path, body, call;
  } cases[] = {
      {"/api/notices/dismiss", "", "DismissNotices []"},
      {"/api/notices/dismiss", " \r\n", "DismissNotices []"},
      {"/api/notices/dismiss", R"({"ids":["a"],"undo":true})", "DismissNotices [a] undo"},
      {"/api/notices/seen", "", "MarkNoticesSeen []"},
      {"/api/notices/seen", R"({"ids":["a","b"]})", "MarkNoticesSeen [a b]"},
      {"/api/notices/clear", "", "ClearDismissed"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.path << " " << c.body;
    EXPECT_EQ(r.body, body(R"({"ok":true})"));
    EXPECT_EQ(a_.taken(), (std::vector<std::string>{c.call}));
  }
  // A GET is refused by postOnly before the handler runs, so the record checked below stays empty.
  for (const char* path : {"/api/notices/seen", "/api/notices/dismiss", "/api/notices/clear"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.body, errorBody("нужен POST"));
  }
  EXPECT_TRUE(a_.taken().empty());

  // Always 500, whatever status the failure names.
  a_.err = MakeError(409, base::Errorf("notices: диск полон"));
  // "/api/notices" is in this loop of POSTs because it takes other methods as well and lists for
  // them.
  for (const char* path :
       {"/api/notices", "/api/notices/dismiss", "/api/notices/clear", "/api/notices/seen"}) {
    auto r = call("POST", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, errorBody("notices: диск полон"));
  }
}

TEST_F(AccountServiceRoutesTest, Overrides) {
  a_.overrides = {{"jux.example", {"203.0.113.7"}}};
  auto r = call("GET", "/api/overrides");
  EXPECT_EQ(r.body, body(R"({"overrides":[{"host":"jux.example","ips":["203.0.113.7"]}]})"));
  r = call("POST", "/api/overrides/import", R"({"text":"jux.example 203.0.113.7"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body(R"({"overrides":[{"host":"jux.example","ips":["203.0.113.7"]}]})"));
  // The stand still holds its one entry, so the empty list in this reply comes from the handler
  // and not from the backend.
  r = call("POST", "/api/overrides/clear");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body(R"({"overrides":[]})"));
  // No second "Overrides" after the clear. The LoadOverrides call is absent because SetUp already
  // took it.
  EXPECT_EQ(a_.taken(),
            (std::vector<std::string>{"Overrides", "ImportOverrides jux.example 203.0.113.7",
                                      "ClearOverrides"}));

  r = call("POST", "/api/overrides/import", R"({"text":1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("некорректный запрос"));
  EXPECT_EQ(call("GET", "/api/overrides/import").status, 405);
  EXPECT_EQ(call("GET", "/api/overrides/clear").status, 405);
  EXPECT_TRUE(a_.taken().empty());

  // A status named by the backend goes through, so text without a usable pair is the client's 400.
  a_.err = MakeError(400, base::Errorf("не нашлось ни одной пары «имя — IP-адрес»"));
  r = call("POST", "/api/overrides/import", R"({"text":"ничего"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("не нашлось ни одной пары «имя — IP-адрес»"));
  // Without a status, the same three routes fall back to 500.
  a_.err = base::Errorf("state: файл повреждён");
  for (auto [method, path] :
       {std::pair{"GET", "/api/overrides"}, std::pair{"POST", "/api/overrides/import"},
        std::pair{"POST", "/api/overrides/clear"}}) {
    // The body is there for the import, which must decode it before it can meet the backend's
    // error; the other two do not read it.
    r = call(method, path, R"({"text":"x"})");
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, errorBody("state: файл повреждён"));
  }
}

TEST_F(AccountServiceRoutesTest, Policy) {
  a_.policy.Version = 7;
  a_.policy.Note = "весна";
  // 1,780,000,000 seconds are 20,601 whole days and 73,600 seconds, which gives the 20:26:40
  // expected below.
  a_.policy.At = base::Time(std::chrono::seconds(1'780'000'000));
  const std::string want =
      body(R"({"version":7,"note":"весна","at":"2026-05-28T20:26:40Z","domains":[],"cidrs":[],)"
           R"("apps":[],"userSet":[]})");
  // The lists the test left unset are expected as [] and not left out.
  EXPECT_EQ(call("GET", "/api/policy").body, want);
  auto r = call("POST", "/api/policy/reset");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, want);
  r = call("GET", "/api/policy/reset");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, errorBody("нужен POST"));
  // The refused GET on the reset path left no entry.
  EXPECT_EQ(a_.taken(), (std::vector<std::string>{"PolicyInfo", "ResetPolicy"}));

  // The error names 400, yet both routes answer 500: the policy routes do not look at the error's
  // status.
  a_.err = MakeError(400, base::Errorf("политика: сохранённая копия повреждена"));
  for (const char* path : {"/api/policy", "/api/policy/reset"}) {
    r = call("POST", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, errorBody("политика: сохранённая копия повреждена"));
  }
}

TEST_F(AccountServiceRoutesTest, ResetReadsAtMostOneKiB) {
  // Twice the limit of 1 << 10 = 1024 bytes, so a body containing it runs past the limit wherever
  // the padding stands.
  std::string pad(2048, 'x');
  // In the second case the value ends after 12 bytes and is used. In the third, "own":true stands
  // within the limit but its object does not end there, so the flag is not taken and the user's
  // own configurations stay.
  struct {
    std::string body, call;
  } cases[] = {
      {R"({"own":true})", "Reset own"},
      {R"({"own":true})" + pad, "Reset own"},  // bytes after the value are not read
      {R"({"own":true,"pad":")" + pad + R"("})", "Reset"},
      {"", "Reset"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/reset", c.body);
    EXPECT_EQ(r.status, 200) << c.body.substr(0, 20);
    EXPECT_EQ(r.body, body(R"({"ok":true})"));
    EXPECT_EQ(a_.taken(), (std::vector<std::string>{c.call})) << c.body.substr(0, 20);
  }
  // Broken within the limit: nothing is reset.
  for (const char* broken : {"[1,2", "{own:true}", R"({"own":"yes"})"}) {
    auto r = call("POST", "/api/reset", broken);
    EXPECT_EQ(r.status, 400) << broken;
    EXPECT_EQ(r.body, errorBody("некорректный запрос"));
  }
  EXPECT_TRUE(a_.taken().empty());
  EXPECT_EQ(call("GET", "/api/reset").status, 405);
  a_.err = base::Errorf("split: не записать");
  // No body is needed to get as far as the backend, whose plain error becomes 500.
  auto r = call("POST", "/api/reset");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("split: не записать"));
}

class SplitRoutesTest : public ServiceRoutesTest {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the counter keeps the tests of one process
    // apart, so no two share a file.
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() /
           ("jux-apiserver-split-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // Clears what an earlier process with the same id may have left. The directory is not made
    // again here, so the table loads without a saved file and starts from the defaults the first
    // GET shows.
    fs::remove_all(dir_);
    table_ = split::Table::Load((dir_ / "split.json").string(), clock_);
    RegisterSplit(mux_, tokenFunc(), *table_);
    start();
  }
  void TearDown() override {
    ServiceRoutesTest::TearDown();
    fs::remove_all(dir_);
  }
  // A missing file reads as an empty string. Binary mode keeps the bytes as they are, so two
  // results can be compared to tell whether the file changed.
  std::string file() {
    std::ifstream in(dir_ / "split.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::unique_ptr<split::Table> table_;
};

TEST_F(SplitRoutesTest, SetLogsWhatWasSentAndAnswersWhatIsKept) {
  EXPECT_EQ(call("GET", "/api/split").body,
            body(R"({"enabled":false,"domains":[],"cidrs":[],"russiaDirect":false})"));

  // The two domains differ only in case and are kept as one. The null list is accepted and comes
  // back as [].
  auto r = call("POST", "/api/split", R"({"enabled":true,"domains":["A.ru","a.ru"],"cidrs":null})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body(R"({"enabled":true,"domains":["a.ru"],"cidrs":[],"russiaDirect":false})"));
  // The log counts the two domains as sent while the reply above shows the one kept. Take() also
  // empties the capture, which the later check for no log line relies on.
  EXPECT_NE(log_.Take().find("сплит-туннель: true, доменов 2, подсетей 0, Россия напрямую false"),
            std::string::npos);
  std::string saved = file();
  EXPECT_EQ(split::DecodeRules(saved)->Domains, (std::vector<std::string>{"a.ru"}));

  // An IPv4 prefix has at most 32 bits, so /33 is refused, and the valid domain and flags sent
  // with it are not stored either.
  r = call("POST", "/api/split",
           R"({"enabled":true,"domains":["a.ru"],"cidrs":["10.0.0.0/33"],"russiaDirect":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("split: не разобрать правило «10.0.0.0/33»"));
  EXPECT_EQ(file(), saved);
  // The refusal returned before the line about the new rules was written.
  EXPECT_EQ(log_.Take().find("сплит-туннель"), std::string::npos);

  // These fail in decoding and get the handler's own text; the /33 above decoded and got the
  // table's text.
  for (std::string bad : {""s, R"({"enabled":"yes"})"s, R"({"domains":"a.ru"})"s}) {
    r = call("POST", "/api/split", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, errorBody("некорректные правила")) << bad;
  }
  EXPECT_EQ(file(), saved);
  // Any other method reads.
  EXPECT_EQ(call("PUT", "/api/split").body,
            body(R"({"enabled":true,"domains":["a.ru"],"cidrs":[],"russiaDirect":false})"));
}

// Takes its record and its settable error from Recorder, so both calls fail together when err is
// set.
class UpdaterStand : public Recorder, public Updater {
 public:
  base::Status DownloadUpdate() override { return status(note("DownloadUpdate")); }
  base::Status InstallUpdate() override { return status(note("InstallUpdate")); }
};

TEST_F(ServiceRoutesTest, UpdateAnswers202OrTheErrorsTextOnly) {
  UpdaterStand u;
  RegisterUpdate(mux_, tokenFunc(), u);
  start();
  for (const char* path : {"/api/update/download", "/api/update/install"}) {
    auto r = call("POST", path);
    EXPECT_EQ(r.status, 202) << path;
    EXPECT_EQ(r.body, body(R"({"ok":true})"));
    EXPECT_EQ(call("GET", path).status, 405) << path;
  }
  // One entry for each path: the GETs in the loop were stopped before the backend.
  EXPECT_EQ(u.taken(), (std::vector<std::string>{"DownloadUpdate", "InstallUpdate"}));

  // A plain error gets the fallback 409; the others keep the status they name, which the 503 case
  // tells apart from the fallback.
  struct {
    base::Error err;
    int status;
  } cases[] = {
      {base::Errorf("обновление: уже идёт"), 409},
      {MakeError(409, "no_build", base::Errorf("обновление: сборки нет")), 409},
      {MakeError(503, "busy", base::Errorf("обновление: сайт занят")), 503},
  };
  for (const auto& c : cases) {
    u.err = c.err;
    for (const char* path : {"/api/update/download", "/api/update/install"}) {
      auto r = call("POST", path);
      EXPECT_EQ(r.status, c.status) << path;
      // Only the message is expected, so a code such as "no_build" or "busy" must not appear in
      // the reply.
      EXPECT_EQ(r.body, errorBody(c.err.Message())) << path;
    }
  }
}

}  // namespace
}  // namespace jux::apiserver
