/*
 * Drives Select, Find and ManualFallback with a scripted race instead of real connections. A case
 * builds a profile list, sets in ScriptedRace which names answer and what error is returned
 * otherwise, and passes the options from opts() to Select. The race callback records the lists it
 * was handed, so the assertions can check the order of attempts as well as the result. The
 * callbacks point back at their ScriptedRace, which must therefore outlive the options made from
 * it. The time of the last reload outlives a Select call, so the cases about replacement and
 * reloading reset it first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/pathpolicy/fixture_test.h"
#include "internal/pathpolicy/pathpolicy.h"

namespace jux::pathpolicy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Names = std::vector<std::string>;

// A race that wins with the first candidate named in alive, and otherwise
// fails with fail (nil: nothing answered, without an error).
struct ScriptedRace {
  // Names that answer. The race walks the list in its own order, not in the order of this set:
  // with a and b alive, the list b, a yields b.
  std::set<std::string> alive;
  base::Error fail;
  // One entry per call of Race, written before the outcome is decided, so failed races are counted
  // too.
  std::vector<Names> raced;
  std::vector<std::string> logs;
  std::vector<std::string> fallbacks;
  // Not connected by opts(); a case that wants it filled sets ReplaceDead itself.
  std::vector<Names> replaceAsked;

  // The lambdas read alive and fail when the race runs, so a test may change them after calling
  // opts() and go on using the same options.
  SelectOptions opts() {
    SelectOptions o;
    o.FallbackAuto = true;
    o.Race = [this](const base::Context&, const Profiles& list) -> base::Result<core::Profile> {
      raced.push_back(names(list));
      for (const auto& p : list) {
        if (alive.contains(p.Name)) return p;
      }
      if (fail) return base::Fail(fail);
      // Success with an empty profile. Select has to turn this into an error of its own, such as
      // the country message in CountryWithPQ or ErrNoPath in ReplacementAndReload.
      return core::Profile{};
    };
    o.Logf = [this](const std::string& s) { logs.push_back(s); };
    o.OnCountryFallback = [this](const std::string& code) { fallbacks.push_back(code); };
    return o;
  }
};

const base::Context selectBg;

TEST(Select, CountrySelector) {
  // The FI entry is the only one of its country, so country:FI can fail only if the user's own
  // profiles are left out of the search.
  Profiles list = {vless(NL + " Amsterdam"), vless(DE + " Berlin"), vless(DE + " Frankfurt"),
                   awg(FI + " mine", true)};

  {  // no service profile of the country; the user's own never count
    ScriptedRace r;
    // Three ways to find nobody: a country with just an own profile, a lower-case code although DE
    // servers are listed, and a country that is not in the list.
    for (std::string sel : {"country:FI", "country:de", "country:US"}) {
      auto got = Select(selectBg, list, sel, r.opts());
      ASSERT_FALSE(got);
      // "country:" has eight characters, so substr(8) is the code as typed: country:de must be
      // reported as de.
      EXPECT_EQ(got.error().Message(), "в подписке нет серверов страны " + sel.substr(8));
    }
    EXPECT_THAT(r.raced, IsEmpty());
  }
  {  // the country's paths first
    ScriptedRace r;
    // Amsterdam is alive too and stands first in the list. A race over the whole list would return
    // it, so getting Frankfurt shows that the list was narrowed.
    r.alive = {DE + " Frankfurt", NL + " Amsterdam"};
    auto got = Select(selectBg, list, "country:DE", r.opts());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Name, DE + " Frankfurt");
    EXPECT_THAT(r.raced, ElementsAre(Names{DE + " Berlin", DE + " Frankfurt"}));
  }
  {  // a silent country gives way to automatic choice over the whole list
    ScriptedRace r;
    r.alive = {NL + " Amsterdam"};
    // With an error set, the first race fails outright instead of just finding nobody; the
    // fallback must go on in spite of it.
    r.fail = base::Error::New("тишина");
    auto got = Select(selectBg, list, "country:DE", r.opts());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Name, NL + " Amsterdam");
    EXPECT_THAT(r.logs, ElementsAre("выбранная страна DE не отвечает — перешёл на автовыбор"));
    EXPECT_THAT(r.fallbacks, ElementsAre("DE"));
    ASSERT_EQ(r.raced.size(), 2u);
    // The second race gets the full list, with the two DE servers that have just failed still in
    // it.
    EXPECT_EQ(r.raced[1], names(list));
  }
  {  // a list of only that country: the race's own error
    ScriptedRace r;
    r.fail = base::Error::New("тишина");
    // Here the country's list is the whole list, so an automatic race would repeat the first one.
    // One race is expected, and no fallback is reported.
    Profiles onlyDE = {vless(DE + " Berlin"), vless(DE + " Frankfurt")};
    auto got = Select(selectBg, onlyDE, "country:DE", r.opts());
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), r.fail));
    EXPECT_EQ(r.raced.size(), 1u);
    EXPECT_THAT(r.fallbacks, IsEmpty());
  }
}

TEST(Select, CountryWithPQ) {
  Profiles list = {vless(DE + " a"), awg(DE + " w"), vless(DE + " b"), vless(NL + " c")};
  // "DE b" enters the first race because of this flag, while the awg profile "DE w" gets there
  // without it being set here.
  list[2].PQ = true;
  ScriptedRace r;
  auto o = r.opts();
  // FallbackAuto is still true from opts(). Even so, a silent country is not followed by an
  // automatic race here, and the NL server is never tried.
  o.PQOnly = true;
  auto got = Select(selectBg, list, "country:DE", o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "ни один сервер страны DE не ответил");
  // The post-quantum paths first, then the country's others.
  EXPECT_THAT(r.raced, ElementsAre(Names{DE + " w", DE + " b"}, Names{DE + " a"}));

  r.raced.clear();
  // Now the race returns an error instead of finding nobody, and the result must be ErrPQ where
  // the silent race above gave the country message.
  r.fail = transport::ErrPQ.Wrap(base::Error::New("ключ"));
  got = Select(selectBg, list, "country:DE", o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(transport::ErrPQ));

  // The first race, over w and b, still fails with ErrPQ. That must not stop the second one, over
  // the path without the flag.
  r.alive = {DE + " a"};
  got = Select(selectBg, list, "country:DE", o);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, DE + " a");
}

TEST(Select, ByName) {
  Profiles list = {vless("Frankfurt fast"), vless("frankfurt"), vless("Berlin")};
  ScriptedRace r;
  auto o = r.opts();
  auto got = Select(selectBg, list, "FRANKFURT", o);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "frankfurt");  // equal beats an earlier one that contains it
  // The text sits in the middle of "Berlin", so a match at any position counts.
  got = Select(selectBg, list, "erli", o);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Berlin");
  // A name that is found is returned without a race; alive is empty here, so a race could not have
  // produced these results.
  EXPECT_THAT(r.raced, IsEmpty());

  // The result of OnExact replaces the profile that was found. An empty one comes back as success,
  // and the caller can tell it by its empty name.
  o.OnExact = [](const base::Context&, const Profiles&, const core::Profile&) {
    return core::Profile{};
  };
  got = Select(selectBg, list, "Berlin", o);
  ASSERT_TRUE(got);  // the engine refuses to open it, not the selection
  EXPECT_EQ(got->Name, "");

  o.FallbackAuto = false;
  got = Select(selectBg, list, "Paris", o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "нет подключения \"Paris\"");

  o.FallbackAuto = true;
  // OnExact is still set and would return an empty profile. Getting Berlin shows that a profile
  // chosen by the race does not pass through it.
  r.alive = {"Berlin"};
  got = Select(selectBg, list, "Paris", o);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Berlin");
  EXPECT_THAT(r.logs,
              ElementsAre("подключение \"Paris\" не найдено в подписке, выбираю автоматически"));

  r.raced.clear();
  got = Select(selectBg, list, "", o);  // empty selector: automatic, even with Auto off
  ASSERT_TRUE(got);
  EXPECT_EQ(r.raced.size(), 1u);

  // Without a Race callback there is nothing to choose with, so Select must report an error rather
  // than call an empty function.
  SelectOptions none;
  got = Select(selectBg, list, "", none);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "выбор пути не настроен");
}

TEST(Select, AutomaticPQ) {
  ScriptedRace r;
  auto o = r.opts();
  o.PQOnly = true;
  bool asked = false;
  // Records that it was called; neither of the two failures below may get that far.
  o.ReplaceDead = [&](const base::Context&, const Profiles&) {
    asked = true;
    return std::pair<Profiles, bool>{};
  };
  // The awg profile is the user's own and does not count as a path of the subscription, so no
  // post-quantum candidate is left.
  auto got = Select(selectBg, {vless("a"), awg("mine", true)}, "", o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), transport::ErrPQ));
  EXPECT_EQ(got.error().Message(),
            "квантово-устойчивый путь не построился: в подписке нет квантовых путей");

  // The race finds nobody and gives no error, so Select builds the ErrPQ error itself. The 2 in
  // its text counts w1 and w2 but not a.
  got = Select(selectBg, {vless("a"), awg("w1"), awg("w2")}, "", o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), transport::ErrPQ));
  EXPECT_EQ(got.error().Message(),
            "квантово-устойчивый путь не построился: ни один из 2 квантовых путей не ответил");
  EXPECT_FALSE(asked);
}

TEST(Select, ReplacementAndReload) {
  Profiles list = {vless("a"), vless("b")};
  // Repeats a and b, so c is the only new path; the reload case below depends on that.
  Profiles fresh = {vless("a"), vless("b"), vless("c")};

  {  // a post-quantum failure asks for neither
    resetReloadStamp();
    ScriptedRace r;
    r.fail = transport::ErrPQ;
    auto o = r.opts();
    int replace = 0, reload = 0;
    o.ReplaceDead = [&](const base::Context&, const Profiles&) {
      replace++;
      return std::pair<Profiles, bool>{};
    };
    o.Reload = [&](const base::Context&) -> base::Result<Profiles> {
      reload++;
      return fresh;
    };
    auto got = Select(selectBg, list, "", o);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), transport::ErrPQ));
    EXPECT_EQ(replace + reload, 0);
  }
  {  // a replacement list is raced, and then no reload
    resetReloadStamp();
    ScriptedRace r;
    r.alive = {"z"};
    auto o = r.opts();
    int reload = 0;
    // The bool says whether the list is a replacement to race. The list passed in is the one whose
    // race has just failed.
    o.ReplaceDead = [&](const base::Context&, const Profiles& raced) {
      r.replaceAsked.push_back(names(raced));
      return std::pair<Profiles, bool>{{vless("z")}, true};
    };
    o.Reload = [&](const base::Context&) -> base::Result<Profiles> {
      reload++;
      return fresh;
    };
    auto got = Select(selectBg, list, "", o);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Name, "z");
    EXPECT_THAT(r.replaceAsked, ElementsAre(Names{"a", "b"}));
    EXPECT_EQ(reload, 0);
  }
  {  // no replacement: the new paths of a fresh subscription
    resetReloadStamp();
    ScriptedRace r;
    r.alive = {"c"};
    auto o = r.opts();
    // ReplaceDead is left unset, so reloading comes next. Of the three fresh paths just c is
    // raced, as a and b have already failed.
    o.Reload = [&](const base::Context&) -> base::Result<Profiles> { return fresh; };
    auto got = Select(selectBg, list, "", o);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Name, "c");
    EXPECT_THAT(r.raced, ElementsAre(Names{"a", "b"}, Names{"c"}));

    // Within 120 s nothing is reloaded again: the race's own failure.
    r.alive.clear();
    // The options still offer Reload, so a second recorded race would mean that the subscription
    // was fetched again.
    r.raced.clear();
    got = Select(selectBg, list, "", o);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrNoPath));
    EXPECT_EQ(r.raced.size(), 1u);
  }
  {  // an ended context stops every fallback
    resetReloadStamp();
    ScriptedRace r;
    r.fail = base::Error::New("тишина");
    auto o = r.opts();
    int replace = 0;
    o.ReplaceDead = [&](const base::Context&, const Profiles&) {
      replace++;
      return std::pair<Profiles, bool>{};
    };
    // Cancelled before Select starts. The scripted race ignores its context and still returns its
    // own error, which must come back instead of the cancellation.
    auto [ctx, cancel] = base::WithCancel(selectBg);
    cancel();
    auto got = Select(ctx, list, "", o);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), r.fail));
    EXPECT_EQ(replace, 0);
  }
}

TEST(Find, AndManualFallback) {
  Profiles list = {vless("one"), vless("two")};
  // An empty name picks the first profile. The second member of the pair says whether there was
  // one, which is how an empty list is told apart.
  EXPECT_EQ(Find(list, "").first.Name, "one");
  EXPECT_FALSE(Find({}, "").second);
  EXPECT_FALSE(Find(list, "three").second);

  // The name with a country in front gives that country's selector. The last case begins with a
  // single regional indicator, half of a flag, followed by X, so no country can be read from it.
  struct {
    std::string selector, want;
  } cases[] = {
      {"", ""},
      {"Berlin", ""},
      {"country:DE", ""},
      {"own:3", ""},
      {FI + " Helsinki", "country:FI"},
      {"\U0001F1EB" + std::string("X"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ManualFallback(c.selector), c.want) << c.selector;
}

}  // namespace
}  // namespace jux::pathpolicy
