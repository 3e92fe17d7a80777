// A daemon on the manual clock with a state folder of its own, the scripted
// HTTPS site as its site, races and trials that answer as the test says, and
// a real engine whose sessions are stand-ins.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "cmd/juxd/daemon.h"
#include "internal/account/account.h"
#include "internal/api/testing/endpoints.h"
#include "internal/guard/journal.h"
#include "internal/pathpolicy/pathpolicy.h"
#include "lib/base/log.h"

namespace jux::juxd {

// Tests script their answers by name: answering_, trialOK_ and switchFails_ hold names, so
// profiles in one test need distinct ones.
inline core::Profile line(std::string name, std::string host, std::string node = "") {
  core::Profile p;
  p.Name = std::move(name);
  p.Protocol = "vless";
  p.Transport = "tcp";
  p.Address = std::move(host);
  p.Port = 443;
  p.NodeID = std::move(node);
  return p;
}

inline std::vector<std::string> namesOf(const std::vector<core::Profile>& list) {
  std::vector<std::string> out;
  for (const core::Profile& p : list) out.push_back(p.Name);
  return out;
}

class ProfilesFixture : public api::EndpointTest {
 protected:
  // A session that switches unless the test says the target fails.
  class StandIn : public engine::Session, public engine::Switcher {
   public:
    StandIn(core::Profile p, ProfilesFixture& t) : p_(std::move(p)), t_(t) {}
    base::Error Close() override { return {}; }
    core::Profile Profile() override { return p_; }
    base::Error Switch(const base::Context&, const core::Profile& p) override {
      std::lock_guard lk(t_.mu_);
      // Recorded before the failure check, so switchedTo_ lists attempts, the failed ones
      // included, in order.
      t_.switchedTo_.push_back(p.Name);
      if (t_.switchFails_.contains(p.Name)) return base::Error::New("сессия не переключилась");
      return {};
    }

   private:
    core::Profile p_;
    // A plain reference, so the fixture must outlive the sessions; TearDown stops the engine and
    // drops the daemon while the members still exist.
    ProfilesFixture& t_;
  };

  void SetUp() override {
    api::EndpointTest::SetUp();
    char tmpl[] = "/tmp/juxd-profiles-XXXXXX";
    // mkdtemp writes the final name into its argument, hence a writable array and not a string
    // literal. The folder is named in the environment before the daemon is built.
    dir_ = ::mkdtemp(tmpl);
    ::setenv("JUX_STATE_DIR", dir_.c_str(), 1);
    ::setenv("JUX_WIN_HOST", (dir_ + "/win").c_str(), 1);
    // The daemon's times and the files' wall times on one line.
    clock_.Jump(std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()) -
                clock_.Now());
    account::SetClock(&clock_);
    // The stamp lives outside the fixture and would otherwise carry over from the test before.
    pathpolicy::resetReloadStamp();
    log_ = std::tmpfile();
    base::logging::SetOutput(log_);
    opts_.clock = &clock_;
    d_ = std::make_unique<Daemon>(opts_, "jux0", 1420, *guard::Open(""));
    // Ignores the address in the saved state, so requests go to the scripted site whatever
    // state.json says. The server's own CA is passed for its certificate to be accepted.
    d_->prof.newClient = [this](std::string_view) {
      return api::New(server_->URL(), "JuxTest/1", api::Options{&clock_, server_->CA().Pool()});
    };
    // Logs the candidates, then returns the first in list order that is set to answer. For DE 1,
    // DE 2, NL 1 with NL 1 and DE 2 answering, it is DE 2. If none answers, the nameless profile
    // tells fastestOf's callers so.
    d_->prof.fastest = [this](const base::Context&, const std::vector<core::Profile>& list) {
      std::lock_guard lk(mu_);
      races_.push_back(namesOf(list));
      for (const core::Profile& p : list) {
        if (answering_.contains(p.Name)) return p;
      }
      return core::Profile{};
    };
    // The pick state is process-wide and survives the daemon of an earlier test.
    d_->setPick(false, "", "");
    d_->races().trial = [this](const base::Context& ctx, core::Profile p) {
      std::lock_guard lk(mu_);
      trials_.push_back(p.Name);
      // Holds the mark of the latest trial only.
      quickMarked_ = fastTry(ctx);
      if (trialOK_.contains(p.Name)) return path::Result{true, base::milliseconds(50), {}};
      return path::Result{false, {}, base::Error::New("нет ответа")};
    };
  }

  // The order matters: the engine stops first so it starts nothing new, then tasks and account
  // work are joined, and tasks once more in case the background work started some. Only then may
  // the daemon go, as tasks hold a pointer to it.
  void TearDown() override {
    if (d_->eng) d_->eng->Stop();
    d_->prof.wait();
    account::WaitBackground();
    d_->prof.wait();
    d_.reset();
    // The logger lets go of the file before it is closed, and the account code drops its pointer
    // to the clock below.
    base::logging::SetOutput(nullptr);
    std::fclose(log_);
    account::SetClock(nullptr);
    std::filesystem::remove_all(dir_);
    api::EndpointTest::TearDown();
  }

  // A real engine whose Open hands out stand-in sessions; adjust changes its
  // callbacks last.
  void startEngine(const std::function<void(engine::Deps&)>& adjust = {}) {
    // Starts from the daemon's real callbacks and replaces only those that would reach the network
    // or the system, so the choice of a profile runs the daemon's own code.
    engine::Deps deps = d_->deps();
    deps.Open = [this](const base::Context&, const core::Profile& p,
                       bool) -> base::Result<std::shared_ptr<engine::Session>> {
      return std::shared_ptr<engine::Session>(std::make_shared<StandIn>(p, *this));
    };
    deps.ForeignTunnel = [this] {
      std::lock_guard lk(mu_);
      return foreign_;
    };
    deps.Verify = [](const base::Context&) { return base::Error(); };
    deps.Profiles = [this](const base::Context& ctx, bool force) {
      // Reads state.json at the moment the engine asks for the list, which lets a test prove that
      // Connect saved the wish and the choice before the session was up.
      auto st = state::Load();
      {
        std::lock_guard lk(mu_);
        killSwitchOffSeen_.push_back(st && st->KillSwitchOff);
        if (st) choiceSeen_.emplace_back(st->LastProfile, st->LastManual);
      }
      // Called with mu_ released, so the hook may use helpers such as answering or trials that
      // take it.
      if (duringConnect_) duringConnect_();
      return d_->loadProfiles(ctx, force);
    };
    if (adjust) adjust(deps);
    d_->eng = engine::Engine::New(deps);
  }

  // The cache as a fetch leaves it.
  void cache(std::vector<core::Profile> list) {
    std::lock_guard lk(d_->mu);
    d_->profiles = std::move(list);
    // Stamped with the manual clock, so the list counts as fresh until a test moves the time on by
    // 60 s.
    d_->fetched = clock_.Now();
  }

  void writeState(const std::string& json) { std::ofstream(dir_ + "/state.json") << json; }
  std::string fileText(const std::string& name) {
    // A missing file reads as an empty string, so a test cannot tell it from an empty one.
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string logText() {
    // One stream is both written and read: the flush must come before the rewind. Reading on to
    // the end leaves the position there, so later log lines are appended.
    std::fflush(log_);
    std::rewind(log_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, log_)) > 0) out.append(buf, n);
    return out;
  }
  bool logged(std::string_view text) { return logText().find(text) != std::string::npos; }
  int countLogged(std::string_view text) {
    std::string all = logText();
    int n = 0;
    // Moves on by one character, so overlapping matches count separately: "aa" is found twice in
    // "aaa".
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
  }
  // Subscription requests the site saw.
  int configs() {
    int n = 0;
    // A prefix match, so a request with a query string counts as well.
    for (const auto& s : seen()) n += s.target.starts_with("/api/public/app/config");
    return n;
  }
  int sawPath(std::string_view path) {
    int n = 0;
    for (const auto& s : seen()) n += s.target.starts_with(path);
    return n;
  }
  void answering(std::set<std::string> names) {
    std::lock_guard lk(mu_);
    answering_ = std::move(names);
  }
  void trialOK(std::set<std::string> names) {
    std::lock_guard lk(mu_);
    trialOK_ = std::move(names);
  }
  std::vector<std::string> trials() {
    std::lock_guard lk(mu_);
    return trials_;
  }

  std::string dir_;
  std::FILE* log_ = nullptr;
  Options opts_;
  std::unique_ptr<Daemon> d_;
  const base::Context bg_ = base::Context::Background();

  std::mutex mu_;  // guards everything below
  std::set<std::string> answering_;
  std::set<std::string> trialOK_;
  std::set<std::string> switchFails_;
  std::vector<std::vector<std::string>> races_;
  std::vector<std::string> trials_;
  std::vector<std::string> switchedTo_;
  std::vector<bool> killSwitchOffSeen_;
  std::vector<std::pair<std::string, bool>> choiceSeen_;  // last profile and manual flag
  std::function<void()> duringConnect_;  // set before the engine runs
  bool quickMarked_ = false;
  std::string foreign_;
};

}  // namespace jux::juxd
