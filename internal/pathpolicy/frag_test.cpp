/*
 * Checks how fragmentation and noise are chosen, when a network's need for fragmentation is
 * remembered or forgotten, how an early death of a path is judged, and how the XHTTP family is
 * moved forward. The stateful tests build their own history on a manual clock and read log lines
 * back through LogCapture. Their steps build on what earlier ones left in the history, so the
 * order matters.
 */
#include <gtest/gtest.h>

#include "internal/pathpolicy/fixture_test.h"
#include "internal/pathpolicy/pathpolicy.h"

namespace jux::pathpolicy {
namespace {

TEST(FragMode, Rules) {
  // Without an override, game mode allows fragmentation only with "strong" and never adds noise.
  // Outside it, "strong" and "fragment" follow the noise setting, while "off" takes both values
  // from what was learned.
  struct {
    std::optional<bool> override;
    bool game;
    std::string dpi;
    bool noise, learned;
    bool wantFrag, wantNoise;
  } cases[] = {
      {false, false, "strong", true, true, false, false},  // an override wins over everything
      {true, false, "off", false, false, true, true},
      {true, true, "off", true, false, true, false},  // no noise in game mode
      {std::nullopt, true, "strong", true, true, true, false},
      {std::nullopt, true, "off", true, false, false, false},
      {std::nullopt, false, "strong", false, false, true, false},
      {std::nullopt, false, "fragment", true, false, true, true},
      {std::nullopt, false, "off", false, true, true, true},  // noise follows what was learned
      {std::nullopt, false, "off", true, false, false, false},
  };
  for (const auto& c : cases) {
    bool learned = c.learned;
    auto [frag, noise] = FragMode(c.override, c.game, c.dpi, c.noise, [&] { return learned; });
    EXPECT_EQ(frag, c.wantFrag) << c.dpi << " game=" << c.game;
    EXPECT_EQ(noise, c.wantNoise) << c.dpi << " game=" << c.game;
  }
}

TEST(Ladder, LearnsOnlyWithDPIOffOnTheSameNetwork) {
  base::ManualClock clock;
  auto hist = path::History::LoadHistory("", clock);
  const std::string net = "wifi/3216/RU";
  std::optional<bool> set;
  // Read by reference through the sameNet callback, so changing it later affects the ladder
  // already built.
  bool same = true;

  LogCapture log;
  auto l = Ladder(
      hist, net, "last", "off", [&](std::optional<bool> v) { set = v; }, [&] { return same; });
  EXPECT_EQ(l.Last, "last");
  EXPECT_FALSE(l.Fragment);
  l.SetOverride(true);
  EXPECT_EQ(set, true);
  l.OnLearned(true);
  EXPECT_TRUE(hist->NeedsFrag(net));
  EXPECT_TRUE(log.Has("сеть wifi/3216/RU: фрагментация нужен, запомнил"));
  // A ladder built afterwards starts with fragmentation, because the history now asks for it.
  EXPECT_TRUE(Ladder(hist, net, "", "off", nullptr, nullptr).Fragment);

  same = false;  // the network changed while the race ran
  l.OnLearned(false);
  EXPECT_TRUE(hist->NeedsFrag(net));

  auto strong = Ladder(hist, net, "", "strong", nullptr, nullptr);
  EXPECT_TRUE(strong.Fragment);
  // With "strong" the result is not learned, so the network keeps its mark.
  strong.OnLearned(false);
  EXPECT_TRUE(hist->NeedsFrag(net));

  // Without a sameNet callback the network counts as unchanged, so this result is stored and
  // clears the mark.
  auto off = Ladder(hist, net, "", "off", nullptr, nullptr);
  off.OnLearned(false);
  EXPECT_FALSE(hist->NeedsFrag(net));
  EXPECT_TRUE(log.Has("сеть wifi/3216/RU: фрагментация не нужен, забыл"));
}

TEST(MarkDiedEarly, WindowFamilyAndMaintenance) {
  base::ManualClock clock;
  auto hist = path::History::LoadHistory("", clock);
  nodestate::Table nodes(clock);
  const std::string net = "mobile/0/RU";
  LogCapture log;

  core::Profile reality = vless("r");
  // The window excludes both ends: ages of 600 s and 0 s leave no mark, while 599.4 s below does.
  EXPECT_FALSE(MarkDiedEarly(*hist, net, base::seconds(600), false, reality, nodes));
  EXPECT_FALSE(MarkDiedEarly(*hist, net, base::seconds(0), false, reality, nodes));
  EXPECT_FALSE(hist->IsBroken(net, "r"));
  EXPECT_FALSE(hist->StallRecently(net));

  EXPECT_TRUE(MarkDiedEarly(*hist, net, base::milliseconds(599'400), false, reality, nodes));
  EXPECT_TRUE(hist->IsBroken(net, "r"));
  EXPECT_TRUE(hist->StallRecently(net));
  EXPECT_TRUE(log.Has("путь r умер через 9m59s после подключения — XHTTP первым"));

  // A second network, because the first already carries a stall that would hide whether "x" caused
  // one.
  const std::string other = "wifi/0/RU";
  core::Profile x = vless("x", "xhttp");
  EXPECT_TRUE(MarkDiedEarly(*hist, other, base::seconds(61), false, x, nodes));
  EXPECT_TRUE(hist->IsBroken(other, "x"));
  EXPECT_FALSE(hist->StallRecently(other));
  EXPECT_TRUE(log.Has("путь x умер через 1m1s после подключения — вне автовыбора в этой сети"));

  // A manually chosen path is still marked, but even a "reality" path then records no stall.
  EXPECT_TRUE(MarkDiedEarly(*hist, other, base::seconds(5), true, reality, nodes));
  EXPECT_FALSE(hist->StallRecently(other));

  core::Profile serviced = vless("m");
  serviced.NodeID = "n1";
  nodestate::Node n;
  n.ID = "n1";
  // Maintenance runs 30 minutes past the clock's present, so a death after 30 s, otherwise inside
  // the window, is not held against the path.
  n.Mnt = clock.Now() + base::minutes(30);
  nodes.Set(std::vector<nodestate::Node>{n});
  EXPECT_FALSE(MarkDiedEarly(*hist, net, base::seconds(30), false, serviced, nodes));
  EXPECT_FALSE(hist->IsBroken(net, "m"));
}

TEST(XHTTPFirst, KeepsOrderWithinFamilies) {
  Profiles list = {vless("r1"), vless("x1", "xhttp"), awg("w"), vless("x2", "xhttp")};
  EXPECT_EQ(names(XHTTPFirst(list)), (std::vector<std::string>{"x1", "x2", "r1", "w"}));
}

}  // namespace
}  // namespace jux::pathpolicy
