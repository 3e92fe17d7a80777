// The local API as the page meets it, for the page's browser tests: the
// real core and sign-in routes behind the real guard, over stand-in
// backends that the test steers, stand-ins of the telemetry and probe
// routes that answer in the service's shapes, and the page at "/".
//
//   page_server TOKEN
//
// Prints "listening HOST:PORT", then reads one JSON command per line from
// standard input and answers each with one JSON line on standard output:
//   {"status": {...}}            keys merged into the status reply
//   {"profiles": [{...}]}        the profile list ("name", "protocol",
//                                "transport", "address", "port", "masked")
//   {"loginError": "text"}       sign-ins fail with this text ("" succeeds)
//   {"connectError": "text"}     connects fail with this text
//   {"holdConnect": true}        connects wait until released
//   {"hangStatus": true}         status requests wait until released
//   {"hangNext": 1}              so do the next n status requests; each
//                                answers the status as it was when asked
//   {"telemetry": {...}}         "network", "asn", "country", "hints"
//   {"probe": [{...}]}           the probe's result rows
//   {"probeReply": {"status": 502, "body": "text"}}
//                                the probe answers this instead ({}: rows)
//   {"token": "text"}            the token from now on, as a new start of
//                                the service makes
//   {"release": true}            lets every held request go
//   {"calls": true}              answers what the backends were asked, and
//                                how many status calls wait ("statusHeld")
// End of input releases everything and stops the server.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/juxd/ui/webui.h"
#include "internal/apiserver/account.h"
#include "internal/apiserver/server.h"
#include "internal/pathpolicy/pathpolicy.h"
#include "lib/base/json.h"
#include "lib/netio/http_server.h"

namespace {

using jux::apiserver::Obj;
using Json = base::Json;

class Stand : public jux::apiserver::Backend, public jux::apiserver::Account {
 public:
  explicit Stand(std::string token) : token_(std::move(token)) {}

  std::string token() {
    std::lock_guard lk(mu_);
    return token_;
  }

  // ---- the core routes' backend ----

  base::Result<std::string> Connect(const base::Context&,
                                    const jux::apiserver::ConnectRequest& req) override {
    std::unique_lock lk(mu_);
    Json call = {{"name", req.Name}, {"auto", req.Auto}};
    if (req.KillSwitch) call["killSwitch"] = *req.KillSwitch;
    connects_.push_back(call);
    uint64_t since = releases_;
    cv_.wait(lk, [&] { return !holdConnect_ || releases_ != since; });
    if (!connectError_.empty()) return base::Fail(base::Error::New(connectError_));
    std::string name = req.Name;
    Json p = findProfile(name);
    if (name.empty() && !profiles_.empty()) p = profiles_.front();
    status_["connected"] = true;
    status_["profile"] = p.value("name", name);
    status_["protocol"] = p.value("protocol", "");
    status_["transport"] = p.value("transport", "");
    status_["killSwitch"] = req.KillSwitch.value_or(true);
    return p.value("name", name);
  }

  base::Status Disconnect(const base::Context&) override {
    std::lock_guard lk(mu_);
    status_["connected"] = false;
    for (const char* k : {"profile", "protocol", "transport"}) status_.erase(k);
    status_["killSwitch"] = false;
    return base::Ok();
  }

  base::Result<std::vector<jux::core::Profile>> Profiles(const base::Context&,
                                                         bool refresh) override {
    std::lock_guard lk(mu_);
    profileLoads_.push_back(refresh);
    std::vector<jux::core::Profile> out;
    for (const Json& j : profiles_) {
      jux::core::Profile p;
      p.Name = j.value("name", "");
      p.Protocol = j.value("protocol", "");
      p.Transport = j.value("transport", "");
      p.Address = j.value("address", "");
      p.Port = j.value("port", 0);
      // The core profile tells masking from its outbound's UDP mask.
      if (j.value("masked", false))
        p.Outbound.text = R"({"streamSettings":{"finalmask":{"udp":[{"type":"salamander"}]}}})";
      out.push_back(std::move(p));
    }
    return out;
  }

  jux::apiserver::Status Status() override {
    std::unique_lock lk(mu_);
    std::string asked = base::EncodeJSON(status_);
    bool held = hangNext_ > 0;
    if (held) hangNext_--;
    uint64_t since = releases_;
    statusHeld_++;
    cv_.wait(lk, [&] { return (!hangStatus_ && !held) || releases_ != since; });
    statusHeld_--;
    jux::apiserver::Status s;
    (void)base::DecodeFirstJSON(asked, s);
    return s;
  }

  // ---- the sign-in routes' account ----

  base::Result<jux::apiserver::LoginResult> Login(
      const base::Context&, const jux::apiserver::LoginRequest& req) override {
    std::lock_guard lk(mu_);
    logins_.push_back({{"key", req.Key}, {"email", req.Email}, {"password", req.Password}});
    if (!loginError_.empty()) return base::Fail(base::Error::New(loginError_));
    status_["loggedIn"] = true;
    return jux::apiserver::LoginResult{true, status_.value("device", ""), "", ""};
  }
  base::Result<jux::core::Profile> Import(std::string_view, std::string_view) override {
    return base::Fail(unused());
  }
  base::Result<std::string> RemoveImport(std::string_view) override { return base::Fail(unused()); }
  jux::api::Decoded<int64_t> RequestCode(const base::Context&, std::string_view) override {
    return {0, unused()};
  }
  base::Result<jux::apiserver::Settings> Settings() override { return base::Fail(unused()); }
  base::Result<jux::apiserver::Settings> UpdateSettings(
      const jux::apiserver::SettingsUpdate&) override {
    return base::Fail(unused());
  }
  base::Result<jux::apiserver::LoginResult> VerifyCode(const base::Context&, std::string_view,
                                                       std::string_view) override {
    return base::Fail(unused());
  }

  // ---- the service's own routes, in their reply shapes ----

  netio::Handler telemetry() {
    return [this](netio::ResponseWriter& w, const netio::ServerRequest& r) {
      std::lock_guard lk(mu_);
      if (r.method == "POST") {
        auto body = base::ParseJSON(r.body);
        if (!body || !body->is_object()) {
          return jux::apiserver::WriteJSON(w, 400, Obj{{"error", "некорректный запрос"}});
        }
        auto it = body->find("enabled");
        bool on = it != body->end() && it->is_boolean() && it->get<bool>();
        telemetryPosts_.push_back(on);
        status_["telemetry"] = on;
      }
      Obj reply{{"enabled", status_.value("telemetry", false)},
                {"pending", 0},
                {"network", telemetry_.value("network", "")},
                {"asn", telemetry_.value("asn", 0)},
                {"country", telemetry_.value("country", "")}};
      if (telemetry_.contains("hints")) reply["hints"] = telemetry_["hints"];
      jux::apiserver::WriteJSON(w, 200, reply);
    };
  }

  netio::Handler probe() {
    return [this](netio::ResponseWriter& w, const netio::ServerRequest&) {
      std::lock_guard lk(mu_);
      if (probeReply_.contains("status")) {
        w.WriteHeader(probeReply_.value("status", 500));
        (void)w.Write(probeReply_.value("body", ""));
        return;
      }
      if (status_.value("connected", false))
        return jux::apiserver::WriteJSON(w, 409, Obj{{"error", "сначала отключитесь"}});
      std::vector<jux::pathpolicy::ProbeRow> rows;
      (void)base::DecodeFirstJSON(base::EncodeJSON(probe_), rows);
      jux::apiserver::WriteJSON(w, 200, Obj{{"results", jux::apiserver::jsonOf(rows)}});
    };
  }

  // ---- steering ----

  Json command(const Json& c) {
    std::lock_guard lk(mu_);
    if (c.contains("status")) status_.update(c["status"]);
    if (c.contains("profiles")) profiles_ = c["profiles"];
    if (c.contains("loginError")) loginError_ = c["loginError"];
    if (c.contains("connectError")) connectError_ = c["connectError"];
    if (c.contains("holdConnect")) holdConnect_ = c["holdConnect"];
    if (c.contains("hangStatus")) hangStatus_ = c["hangStatus"];
    if (c.contains("telemetry")) telemetry_ = c["telemetry"];
    if (c.contains("probe")) probe_ = c["probe"];
    if (c.contains("probeReply")) probeReply_ = c["probeReply"];
    if (c.contains("hangNext")) hangNext_ = c["hangNext"];
    if (c.contains("token")) token_ = c["token"];
    if (c.value("release", false)) {
      holdConnect_ = hangStatus_ = false;
      releases_++;
    }
    cv_.notify_all();
    Json reply = {{"ok", true}};
    if (c.value("calls", false)) {
      reply["connects"] = connects_;
      reply["logins"] = logins_;
      reply["profileLoads"] = profileLoads_;
      reply["telemetryPosts"] = telemetryPosts_;
      reply["statusHeld"] = statusHeld_;
    }
    return reply;
  }

 private:
  static base::Error unused() { return base::Error::New("не нужно странице"); }

  Json findProfile(const std::string& name) const {
    for (const Json& p : profiles_)
      if (p.value("name", "") == name) return p;
    return Json::object();
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::string token_;
  Json status_ = {
      {"loggedIn", false}, {"version", "0.4.49"}, {"telemetry", true}, {"state", "offline"}};
  Json profiles_ = Json::array();
  Json telemetry_ = Json::object();
  Json probe_ = Json::array();
  Json probeReply_ = Json::object();
  std::string loginError_, connectError_;
  bool holdConnect_ = false, hangStatus_ = false;
  int hangNext_ = 0;
  int statusHeld_ = 0;     // status calls waiting now
  uint64_t releases_ = 0;  // every release lets all waiting calls go
  Json connects_ = Json::array(), logins_ = Json::array(), profileLoads_ = Json::array(),
       telemetryPosts_ = Json::array();
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: page_server TOKEN\n");
    return 2;
  }
  Stand stand(argv[1]);
  auto tokenFunc = [&stand] { return stand.token(); };
  netio::ServeMux mux;
  jux::apiserver::Register(mux, tokenFunc, stand);
  jux::apiserver::RegisterAccount(mux, tokenFunc, stand);
  mux.Handle("/api/telemetry", jux::apiserver::Guard(tokenFunc, stand.telemetry()));
  mux.Handle("/api/probe", jux::apiserver::Guard(tokenFunc, stand.probe()));
  mux.HandleFallback(juxd::ui::Handler());

  netio::ServerOptions opts;
  opts.max_body_bytes = jux::apiserver::kMaxBodyBytes;
  opts.oversize_to_handler = true;
  auto server = netio::Server::Bind("tcp", "127.0.0.1:0", opts);
  if (!server) {
    std::fprintf(stderr, "page_server: %s\n", server.error().Message().c_str());
    return 1;
  }
  (*server)->Start(mux.AsHandler());
  std::cout << "listening " << (*server)->Addr().address << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    auto c = base::ParseJSON(line);
    Json reply = c && c->is_object() ? stand.command(*c)
                                     : Json{{"ok", false}, {"error", "not a JSON object"}};
    std::cout << base::EncodeJSON(reply) << std::endl;
  }
  stand.command({{"release", true}});
  (*server)->Close();
  return 0;
}
