// A scripted site for the endpoint tests: answers by method and path, and
// helpers to check what each call sent.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/testing/site.h"

namespace jux::api {

struct Scripted {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What one call must have sent. Headers mapped to nullopt must be absent.
struct Sent {
  std::string method;
  std::string target;
  std::map<std::string, std::optional<std::string>> headers;
  // Compared as JSON, key order aside; nullopt: no body at all.
  std::optional<std::string> body;
};

class EndpointTest : public ApiSiteTest {
 protected:
  void SetUp() override {
    ApiSiteTest::SetUp();
    client_.OS = "Windows";
    client_.OSVersion = "10.0.19045";
    client_.Model = "ThinkPad X1";
    ListVersionsHook = nullptr;
  }
  void TearDown() override {
    ListVersionsHook = nullptr;
    ApiSiteTest::TearDown();
  }

  // Answers "METHOD /path" (query left out) from the script; 404 otherwise.
  void script(std::map<std::string, Scripted> answers) {
    handle([answers = std::move(answers)](netio::ResponseWriter& w, const netio::ServerRequest& r) {
      auto it = answers.find(r.method + " " + r.path);
      if (it == answers.end()) {
        reply(w, 404, R"({"error":"no_route"})");
        return;
      }
      reply(w, it->second.status, it->second.body, it->second.headers);
    });
  }

  // Checks one recorded request against what it should be.
  static void expectSent(const Seen& got, const Sent& want) {
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.target, want.target);
    EXPECT_EQ(got.header.Get("user-agent"), "JuxTest/1");
    EXPECT_EQ(got.header.Get("accept"), "application/json");
    for (const auto& [name, value] : want.headers) {
      if (value) {
        EXPECT_EQ(got.header.Get(name), *value) << name;
      } else {
        EXPECT_FALSE(got.header.Has(name)) << name << " = " << got.header.Get(name);
      }
    }
    if (!want.body) {
      EXPECT_EQ(got.body, "");
      EXPECT_FALSE(got.header.Has("content-type"));
      return;
    }
    EXPECT_EQ(got.header.Get("content-type"), "application/json");
    auto g = nlohmann::json::parse(got.body, nullptr, false);
    auto w = nlohmann::json::parse(*want.body, nullptr, false);
    ASSERT_FALSE(w.is_discarded()) << *want.body;
    EXPECT_EQ(g, w) << got.body;
  }
};

// The device headers of the test client.
inline std::map<std::string, std::optional<std::string>> withDevice(
    std::map<std::string, std::optional<std::string>> h) {
  h["x-device-os"] = "Windows";
  h["x-ver-os"] = "10.0.19045";
  h["x-device-model"] = "ThinkPad X1";
  return h;
}
inline std::map<std::string, std::optional<std::string>> noDevice(
    std::map<std::string, std::optional<std::string>> h) {
  h["x-device-os"] = std::nullopt;
  h["x-ver-os"] = std::nullopt;
  h["x-device-model"] = std::nullopt;
  return h;
}

inline std::string show(const base::Error& err) { return err ? "error: " + err.Message() : ""; }
template <typename T>
std::string show(const base::Result<T>& r, std::function<std::string(const T&)> f) {
  return r ? f(*r) : show(r.error());
}
inline std::string show(const base::Status& s) { return s ? "ok" : show(s.error()); }

}  // namespace jux::api
