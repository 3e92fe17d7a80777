/*
 * Runs a FlagSet over in-memory argument lists and checks what its callers can observe: the bound
 * variables, the leftover positional arguments, the error text, the structured FlagProblem and the
 * generated help. Most tests go through Vars, which binds typed variables to one set, so a parse
 * is judged by reading its plain fields. Error cases sit in tables and get a fresh Vars per row,
 * because a parse writes into the bound fields. Expected strings are compared whole, so a change
 * of wording, order or spacing in the parser shows up here.
 */
#include "lib/base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The set is handed pointers to the fields beside it, so the tests use a Vars in place and never
// copy or move one. The initialisers run before the constructor body, so the fields already hold
// their defaults at registration; the listing and usage tests expect exactly these values.
struct Vars {
  std::string listen = "127.0.0.1:8777";
  bool on = false;
  bool cleanup = true;
  int port = 0;
  int64_t big = 0;
  unsigned count = 0;
  Duration wait = std::chrono::seconds(5);
  FlagSet fs{"juxd"};

  Vars() {
    fs.String(&listen, "listen", "`address` of the local API");
    fs.Bool(&on, "on", "bring the tunnel up");
    fs.Bool(&cleanup, "cleanup", "undo what a crashed run left");
    fs.Int(&port, "port", "port number");
    fs.Int64(&big, "big", "a large number");
    fs.Uint(&count, "count", "how many");
    fs.Duration(&wait, "wait", "how long to wait");
  }
  Status parse(std::vector<std::string> args) { return fs.Parse(args); }
};

TEST(Flags, ParsesForms) {
  Vars v;
  // Numbers follow their prefix: 0x1_0 is hex 10, so 16, and 0o17 is 15. The first positional,
  // "run", ends flag parsing, so the "-x" and "--" after it are left as arguments.
  ASSERT_TRUE(v.parse({"-listen", "0.0.0.0:1", "--on", "-cleanup=false", "--port=-42", "-big",
                       "0x1_0", "-count=0o17", "-wait", "1m30s", "run", "-x", "--"}));
  EXPECT_EQ(v.listen, "0.0.0.0:1");
  EXPECT_TRUE(v.on);
  EXPECT_FALSE(v.cleanup);
  EXPECT_EQ(v.port, -42);
  EXPECT_EQ(v.big, 16);
  EXPECT_EQ(v.count, 15u);
  EXPECT_EQ(v.wait, std::chrono::seconds(90));
  EXPECT_EQ(v.fs.Args(), (std::vector<std::string>{"run", "-x", "--"}));
  EXPECT_TRUE(v.fs.IsSet("on"));
  EXPECT_FALSE(v.fs.IsSet("nonexistent"));

  // A "--" met while flags are still being read is consumed itself and ends them, so "-port"
  // becomes a positional and the variable keeps its 0.
  Vars w;
  ASSERT_TRUE(w.parse({"-on", "--", "-port", "1"}));
  EXPECT_EQ(w.fs.Args(), (std::vector<std::string>{"-port", "1"}));
  EXPECT_EQ(w.port, 0);
  EXPECT_FALSE(w.fs.IsSet("port"));

  Vars x;  // a lone "-" is positional; a string flag takes "-y" as its value
  ASSERT_TRUE(x.parse({"-listen", "-y", "-", "-on"}));
  EXPECT_EQ(x.listen, "-y");
  EXPECT_EQ(x.fs.Args(), (std::vector<std::string>{"-", "-on"}));
  EXPECT_FALSE(x.on);

  // "-listen=" supplies an empty value, which differs from giving none. The second parse reuses
  // the set; "010" has a leading zero and reads as octal 8.
  Vars e;
  ASSERT_TRUE(e.parse({"-listen="}));
  EXPECT_EQ(e.listen, "");
  ASSERT_TRUE(e.parse({"-port", "010", "-on=1"}));
  EXPECT_EQ(e.port, 8);
  EXPECT_TRUE(e.on);
}

// Messages name a flag with one dash even if two were typed, and drop its value when the flag is
// unknown. A negative count is a parse error, while too many digits for an int is a range error.
TEST(Flags, ErrorsReadLikeGo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-port", "abc"}, R"(invalid value "abc" for flag -port: parse error)"},
      {{"-port=99999999999"}, R"(invalid value "99999999999" for flag -port: value out of range)"},
      {{"-count=-1"}, R"(invalid value "-1" for flag -count: parse error)"},
      {{"-port=1__0"}, R"(invalid value "1__0" for flag -port: parse error)"},
      {{"-wait=5"}, R"(invalid value "5" for flag -wait: parse error)"},
      {{"-on=maybe"}, R"(invalid boolean value "maybe" for -on: parse error)"},
      {{"---on"}, "bad flag syntax: ---on"},
      {{"-=on"}, "bad flag syntax: -=on"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    Vars v;
    auto s = v.parse(c.args);
    // ASSERT leaves the test here, since error() is only meaningful on a failed status.
    ASSERT_FALSE(s) << c.err;
    EXPECT_EQ(s.error().Message(), c.err);
  }
  Vars v;
  // Callers can tell a help request by the sentinel, without comparing text.
  EXPECT_TRUE(Is(v.parse({"-help"}).error(), ErrHelp));
}

// A program that words its own messages finds what went wrong beside the text.
TEST(Flags, ProblemsSayWhatWentWrong) {
  using K = FlagProblem::Kind;
  // The wanted problem is filled by position: kind, flag, value, type, cause. Rows that stop early
  // expect the remaining fields at their defaults. For a syntax error the flag field holds the
  // whole argument, dashes included.
  struct Case {
    std::vector<std::string> args;
    FlagProblem want;
  } cases[] = {
      {{"---on"}, {K::kSyntax, "---on"}},
      {{"--nope=1"}, {K::kUndefined, "nope"}},
      {{"-listen"}, {K::kNoValue, "listen"}},
      {{"-port", "abc"}, {K::kBadValue, "port", "abc", "int", "parse error"}},
      {{"-count=99999999999"},
       {K::kBadValue, "count", "99999999999", "uint", "value out of range"}},
      {{"-on=maybe"}, {K::kBadValue, "on", "maybe", "bool", "parse error"}},
  };
  for (const auto& c : cases) {
    Vars v;
    auto s = v.parse(c.args);
    ASSERT_FALSE(s) << c.args[0];
    const FlagProblem* p = As<FlagProblem>(s.error());
    ASSERT_NE(p, nullptr) << s.error().Message();
    EXPECT_EQ(p->kind, c.want.kind) << c.args[0];
    EXPECT_EQ(p->flag, c.want.flag);
    EXPECT_EQ(p->value, c.want.value);
    EXPECT_EQ(p->type, c.want.type);
    EXPECT_EQ(p->cause, c.want.cause);
  }
  Vars v;
  // Asking for help is a failed parse but not a FlagProblem. Only the null result is looked at, so
  // the temporary status may die at once.
  EXPECT_EQ(As<FlagProblem>(v.parse({"-h"}).error()), nullptr);

  // Flags come back sorted by name, not in order of registration, and the 64-bit flag reports the
  // same type name as the plain int.
  std::vector<std::string> listed;
  for (const FlagInfo& f : v.fs.List()) listed.push_back(f.name + ":" + f.type + ":" + f.defValue);
  EXPECT_EQ(listed, (std::vector<std::string>{"big:int:0", "cleanup:bool:true", "count:uint:0",
                                              "listen:string:127.0.0.1:8777", "on:bool:false",
                                              "port:int:0", "wait:duration:5s"}));
}

TEST(Flags, FuncSeesEveryValue) {
  FlagSet fs("juxctl");
  std::vector<std::string> seen;
  fs.Func("rule", "a split `rule`", [&](std::string_view v) -> Status {
    // The callback's own error text ends up as the cause after the quoted value, as checked below.
    if (v.empty()) return Fail(Error::New("empty rule"));
    // Builds a string from the view, so the record does not depend on how long the argument text
    // lives.
    seen.emplace_back(v);
    return Ok();
  });
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-rule", "a", "-rule=b", "x"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"x"}));
  auto bad = fs.Parse(std::vector<std::string>{"-rule="});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(invalid value "" for flag -rule: empty rule)");
  // The backquoted word in the help text becomes the value's placeholder and loses its quotes.
  EXPECT_EQ(fs.Defaults(), "  -rule rule\n    \ta split rule\n");
}

// Defaults of false and zero are left out, string defaults are quoted, and boolean flags show no
// value type.
TEST(Flags, DefaultsText) {
  Vars v;
  EXPECT_EQ(v.fs.Usage(),
            "Usage of juxd:\n"
            "  -big int\n    \ta large number\n"
            "  -cleanup\n    \tundo what a crashed run left (default true)\n"
            "  -count uint\n    \thow many\n"
            "  -listen address\n    \taddress of the local API (default \"127.0.0.1:8777\")\n"
            "  -on\n    \tbring the tunnel up\n"
            "  -port int\n    \tport number\n"
            "  -wait duration\n    \thow long to wait (default 5s)\n");
}

}  // namespace
}  // namespace base
