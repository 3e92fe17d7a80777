#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/addrcheck/addrcheck.h"
#include "internal/pathpolicy/fixture_test.h"
#include "internal/pathpolicy/pathpolicy.h"

namespace jux::pathpolicy {
namespace {

using ::testing::ElementsAre;

class OrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addrcheck::Reset();
    addrcheck::SetClock(&clock_);
  }
  void TearDown() override {
    addrcheck::WaitIdle();
    addrcheck::Reset();
    addrcheck::SetClock(nullptr);
  }

  base::ManualClock clock_;
  const std::string net_ = "wifi/3216/RU";
};

core::Profile onNode(core::Profile p, std::string node) {
  p.NodeID = std::move(node);
  return p;
}

// Each step shows in the result, and a later step overrides an earlier one.
TEST_F(OrderTest, StepsInTheirOrder) {
  auto hist = path::History::LoadHistory("", clock_);
  nodestate::Table nodes(clock_);
  core::Profile hy = vless("h1", "", "198.51.100.4");
  hy.Protocol = "hysteria";
  Profiles list = {onNode(vless("r1", "tcp", "198.51.100.1"), "n1"),
                   onNode(vless("x1", "xhttp", "198.51.100.2"), "n2"),
                   onNode(vless("r2", "tcp", "198.51.100.3"), "n3"), onNode(hy, "n4")};
  auto order = [&](std::function<Profiles(const Profiles&)> reorder = nullptr) {
    return names(Order(*hist, net_, false, list, reorder, nodes));
  };
  auto reverse = [](const Profiles& l) { return Profiles(l.rbegin(), l.rend()); };

  EXPECT_THAT(order(), ElementsAre("r1", "x1", "r2", "h1"));

  // 1: the history's ranking.
  hist->Record(net_, "r2", true, base::milliseconds(50));
  EXPECT_THAT(order(), ElementsAre("r2", "r1", "x1", "h1"));
  // 2: after a stall the "reality" family goes last.
  hist->MarkStall(net_);
  EXPECT_THAT(order(), ElementsAre("x1", "h1", "r2", "r1"));
  // 3: the caller's reorder sees that order.
  EXPECT_THAT(order(reverse), ElementsAre("r1", "r2", "h1", "x1"));
  // 4: a protocol group whose every path just failed goes behind.
  hist->Record(net_, "h1", false, {});
  EXPECT_THAT(order(reverse), ElementsAre("r1", "r2", "x1", "h1"));
  // 6: silent addresses after everything else, dead groups included.
  addrcheck::Record(net_, {{"198.51.100.1:443", addrcheck::Result::Silent},
                           {"198.51.100.3:443", addrcheck::Result::Open}});
  EXPECT_THAT(order(reverse), ElementsAre("r2", "x1", "h1", "r1"));
  // 7: the node state has the last word: busy behind silent, down left out.
  nodestate::Node busy{.ID = "n3", .Load = 0.9};
  nodestate::Node down{.ID = "n2", .St = "down"};
  nodes.Set(std::vector<nodestate::Node>{busy, down});
  EXPECT_THAT(order(reverse), ElementsAre("h1", "r1", "r2"));
}

// 5: every ordering asks for a background check of the candidates.
TEST_F(OrderTest, KicksACheckOfTheCandidates) {
  std::mutex mu;
  std::set<std::string> dialled;
  addrcheck::SetDial([&](const base::Context&, std::string_view, std::string_view address) {
    std::lock_guard lk(mu);
    dialled.emplace(address);
    // Neither open nor silent: the check leaves the memory alone.
    return base::Result<netio::ConnPtr>(base::Fail(base::Error::New("сеть недоступна")));
  });
  auto hist = path::History::LoadHistory("", clock_);
  nodestate::Table nodes(clock_);
  Profiles list = {vless("a", "tcp", "198.51.100.1"), awg("w"), vless("b", "tcp", "198.51.100.2")};
  EXPECT_THAT(names(Order(*hist, net_, false, list, nullptr, nodes)), ElementsAre("a", "w", "b"));
  addrcheck::WaitIdle();
  std::lock_guard lk(mu);
  EXPECT_EQ(dialled, (std::set<std::string>{"198.51.100.1:443", "198.51.100.2:443"}));
}

}  // namespace
}  // namespace jux::pathpolicy
