/*
 * Checks the JSON layer by encoding records to exact text, decoding text into records and
 * comparing both. Records come in two styles: a hand-written ToJSON and FromJSON pair, or one
 * Fields template that serves both directions. Both styles use the same record names and keys, so
 * their bytes and error messages can be compared. The encode helpers turn a record into text in
 * two steps, first a tree and then a string. Spy looks at the source text of values from inside a
 * running decode.
 */
#include "lib/base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Inner {
  int Port = 0;
  std::string User;
  // Dereferencing Done() gives a plain Json, where Record returns a Result. Opt drops a zero port
  // and an empty user, so Inner{1, ""} becomes {"port":1}.
  Json ToJSON() const { return *JSONWriter().Opt("port", Port).Opt("user", User).Done(); }
  Status FromJSON(const Json& j) {
    // The second argument is the name used in error messages, so a bad port reads "Inner.port"
    // even when the object sits in Record's "in".
    JSONReader r(j, "Inner");
    r.Get("port", Port).Get("user", User);
    // The Get chain hands back no status of its own, so an error in a field reaches the caller
    // only through Done().
    return r.Done();
  }
  bool operator==(const Inner&) const = default;
};

struct Record {
  std::string Name;
  bool On = false;
  int64_t Count = 0;
  std::vector<Time> Times;
  Inner In;
  Time At;
  RawJSON Raw;
  std::map<std::string, std::vector<std::string>> Hosts;
  std::map<std::string, Inner> Nested;
  std::string Always;

  // Encoding can fail because Raw holds free text that must parse as JSON. The order of the calls
  // is the order of the keys, and Put writes a key even when its value is empty.
  Result<Json> ToJSON() const {
    return JSONWriter()
        .Opt("name", Name)
        .Opt("on", On)
        .Opt("count", Count)
        .Opt("times", Times)
        .Put("in", In)
        .Put("at", At)
        .Opt("raw", Raw)
        .Opt("hosts", Hosts)
        .Opt("nested", Nested)
        .Put("always", Always)
        .Done();
  }
  Status FromJSON(const Json& j) {
    JSONReader r(j, "Record");
    r.Get("name", Name)
        .Get("on", On)
        .Get("count", Count)
        .Get("times", Times)
        .Get("in", In)
        .Get("at", At)
        .Get("raw", Raw)
        .Get("hosts", Hosts)
        .Get("nested", Nested)
        .Get("always", Always);
    return r.Done();
  }
};

// Needs a record that encodes, so Raw must be empty or valid JSON.
std::string encode(const Record& r, EncodeOptions o = {}) {
  auto j = r.ToJSON();
  EXPECT_TRUE(j);
  return EncodeJSON(*j, o);
}

TEST(JSON, WritesInRecordOrderWithOmitRules) {
  EXPECT_EQ(encode(Record{}), R"({"in":{},"at":"0001-01-01T00:00:00Z","always":""})");

  Record r;
  r.Name = "n";
  r.On = true;
  r.Count = -3;
  // This second count is 2024-05-01T10:20:30Z; a whole second is written without a fraction.
  r.Times = {Time(std::chrono::seconds(1'714'558'830))};
  r.In.Port = 10809;
  // The 250 milliseconds come out as ".25", with the trailing zero trimmed.
  r.At = Time(std::chrono::milliseconds(1'714'558'830'250));
  // Raw text is laid out anew with the rest: the spaces go, but "b" stays ahead of "a".
  r.Raw.text = R"( {"b": 1, "a": [true, null]} )";
  // The map sorts its keys, so a.example is written first, while the addresses inside each list
  // keep their order.
  r.Hosts = {{"z.example", {"10.0.0.1"}}, {"a.example", {"::1", "10.0.0.2"}}};
  r.Nested = {{"k", Inner{1, "u"}}};
  EXPECT_EQ(encode(r),
            R"({"name":"n","on":true,"count":-3,"times":["2024-05-01T10:20:30Z"],)"
            R"("in":{"port":10809},"at":"2024-05-01T10:20:30.25Z","raw":{"b":1,"a":[true,null]},)"
            R"("hosts":{"a.example":["::1","10.0.0.2"],"z.example":["10.0.0.1"]},)"
            R"("nested":{"k":{"port":1,"user":"u"}},"always":""})");
}

TEST(JSON, IndentAndEscapingMatchGo) {
  Record r;
  // Go's encoder escapes <, >, & and U+2028 by default, so that JSON can sit inside HTML or
  // script.
  r.Name = "<a&b>\u2028";
  EXPECT_EQ(encode(r, {.indent = 2}),
            "{\n  \"name\": \"\\u003ca\\u0026b\\u003e\\u2028\",\n  \"in\": {},\n"
            "  \"at\": \"0001-01-01T00:00:00Z\",\n  \"always\": \"\"\n}");
  EXPECT_EQ(EncodeJSON(Json{{"a", "<\n\x01"}}, {.escape_html = false}), R"({"a":"<\n\u0001"})");
  EXPECT_EQ(EncodeJSON(Json::array()), "[]");
  // Invalid UTF-8 does not stop the encoder.
  EXPECT_EQ(EncodeJSON(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(JSON, RoundTrip) {
  Record r;
  r.Name = "имя";
  // A double cannot hold this value exactly, so the count has to stay an integer in both
  // directions.
  r.Count = INT64_MAX;
  // Opt judges the list as a whole: a zero Time inside it is still written and must come back as
  // an element.
  r.Times = {Time(std::chrono::nanoseconds(1)), Time{}};
  // Five seconds before the Unix epoch, to cover negative times.
  r.At = Time(std::chrono::seconds(-5));
  // The output is indented, yet the decoded Raw must compare equal to this compact spelling.
  r.Raw.text = R"({"x":[1,2,{"y":"z"}]})";
  r.Hosts = {{"h", {"1.1.1.1"}}};
  r.Nested = {{"a", Inner{0, "x"}}};
  r.Always = "v";
  std::string text = encode(r, {.indent = 2});
  Record back;
  ASSERT_TRUE(DecodeJSON(text, back));
  EXPECT_EQ(back.Name, r.Name);
  EXPECT_EQ(back.Count, r.Count);
  EXPECT_EQ(back.Times, r.Times);
  EXPECT_EQ(back.At, r.At);
  EXPECT_EQ(back.Raw, r.Raw);
  EXPECT_EQ(back.Hosts, r.Hosts);
  EXPECT_EQ(back.Nested, r.Nested);
  EXPECT_EQ(back.Always, r.Always);
  // Encoding again also covers On and In, which have no check of their own above.
  EXPECT_EQ(encode(back, {.indent = 2}), text);
  // A failed result turns into an empty string here, so it shows up as a mismatch.
  EXPECT_EQ(MarshalJSON(back, {.indent = 2}).value_or(""), text);
  EXPECT_EQ(MarshalJSON(std::vector<Inner>{{1, ""}}).value_or(""), R"([{"port":1}])");
}

TEST(JSON, DecodesLeniently) {
  Record r;
  r.Name = "kept";
  // Keys match whatever their case, unknown keys are skipped, and the same rules hold inside the
  // nested object.
  ASSERT_TRUE(DecodeJSON(R"({"NAME": null, "On": true, "COUNT": 7, "unknown": {"a": 1},
                             "In": {"Port": 5, "user": null}, "at": null, "times": null})",
                         r));
  EXPECT_EQ(r.Name, "kept");  // null leaves the field alone
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.Count, 7);
  EXPECT_EQ(r.In.Port, 5);
  EXPECT_TRUE(IsZero(r.At));

  // An exact key wins over a folded one; among folded keys the last wins.
  Record e;
  // The exact key sits in the middle, so neither a first-wins nor a last-wins rule could produce
  // "b".
  ASSERT_TRUE(DecodeJSON(R"({"Name": "a", "name": "b", "NAME": "c"})", e));
  EXPECT_EQ(e.Name, "b");
  Record f;
  ASSERT_TRUE(DecodeJSON(R"({"Name": "a", "NAME": "c"})", f));
  EXPECT_EQ(f.Name, "c");

  Record n;
  EXPECT_TRUE(DecodeJSON("null", n));
}

TEST(JSON, TypeErrorsNameTheField) {
  struct Case {
    // The message is compared whole, so a change of wording in the reader must be made here too.
    // The port case exceeds the 32-bit limit of 2147483647, and its error names the innermost
    // record, Inner.
    std::string in, err;
  } cases[] = {
      {R"({"on": "yes"})", "json: cannot unmarshal string into Record.on of type bool"},
      {R"({"count": 1.5})", "json: cannot unmarshal number 1.5 into Record.count of type integer"},
      {R"({"in": {"port": 70000000000}})",
       "json: cannot unmarshal number 70000000000 into Inner.port of type integer"},
      {R"({"in": []})", "json: cannot unmarshal array into Record.in of type object"},
      {R"({"times": ["x"]})", R"(json: Record.times: time: cannot parse "x" as RFC 3339)"},
      {R"({"hosts": {"a": "b"}})", "json: cannot unmarshal string into Record.hosts of type list"},
      {R"([1])", "json: cannot unmarshal array into Record of type object"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps values from an earlier decode out of the next one.
    Record r;
    auto s = DecodeJSON(c.in, r);
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error().Message(), c.err);
  }
}

TEST(JSON, ParseErrorsAreValues) {
  // The inputs are empty, unclosed twice, ended by a stray comma, followed by extra text, and cut
  // inside a literal.
  for (const char* in : {"", "{", R"({"a": 1)", "[1,]", "{} x", "nul"}) {
    auto j = ParseJSON(in);
    ASSERT_FALSE(j) << in;
    EXPECT_TRUE(j.error().Message().starts_with("json: ")) << j.error().Message();
    // The JSON library's own exception tag must not show through in the message.
    EXPECT_EQ(j.error().Message().find("[json.exception"), std::string::npos);
  }
  // The token the parser stopped in is quoted short, however long it was.
  auto cut = ParseJSON(R"({"version":")" + std::string(1 << 20, 'x'));
  ASSERT_FALSE(cut);
  // The unclosed string runs to over a million bytes, so the limit holds only if the token is
  // shortened.
  EXPECT_LT(cut.error().Message().size(), 200u) << cut.error().Message().substr(0, 300);
  EXPECT_NE(cut.error().Message().find("xxxx…'"), std::string::npos) << cut.error().Message();
  Record r;
  // Assigning bad raw text raises nothing; the error appears on encoding, with the parser's
  // message nested after the raw value prefix.
  r.Raw.text = "{not json";
  auto j = r.ToJSON();
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().Message().starts_with("json: raw value is not JSON: json: "));
}

// The same records as Inner and Record, each key named once.
struct FieldInner {
  int Port = 0;
  std::string User;
  template <class F>
  void Fields(F& f) {
    // The same chain runs for writing and for reading, so it sets the key order and omit rules as
    // well as the keys looked up. Record gives the name used in errors.
    f.Record("Inner").Opt("port", Port).Opt("user", User);
  }
  bool operator==(const FieldInner&) const = default;
};

TEST(JSON, DecodeFirstReadsOneValueAndLeavesTheRest) {
  struct Case {
    const char* in;
    bool ok;
    const char* user;
  } cases[] = {
      {R"({"user":"a"})", true, "a"},
      {R"(  {"USER":"b"} trailing {garbage)", true, "b"},
      {R"({"user":"c"}{"user":"d"})", true, "c"},
      {R"({"user":"e")", false, ""},  // cut short
      {"", false, ""},
      {"   ", false, ""},
      {"nul", false, ""},
      {R"([1,2])", false, ""},  // a list is not the record
  };
  for (const auto& c : cases) {
    FieldInner rec;
    auto s = DecodeFirstJSON(c.in, rec);
    EXPECT_EQ(bool(s), c.ok) << c.in;
    // On failure the user stays empty, even for the input cut short after "e": nothing reaches the
    // record unless the whole value parses.
    EXPECT_EQ(rec.User, c.user) << c.in;
    if (!s) {
      EXPECT_TRUE(s.error().Message().starts_with("json: ")) << s.error().Message();
    }
  }
  // A bare number has no closing bracket, so the space has to end it.
  auto n = ParseFirstJSON("12 x");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, Json(12));
}

// Has the fields of Record plus List and Expire. Those two are Opt, so while empty they leave no
// trace and the output can match Record's byte for byte.
struct FieldRecordT {
  std::string Name;
  bool On = false;
  int64_t Count = 0;
  std::vector<Time> Times;
  FieldInner In;
  Time At;
  RawJSON Raw;
  std::map<std::string, std::vector<std::string>> Hosts;
  std::map<std::string, FieldInner> Nested;
  std::vector<FieldInner> List;
  Time Expire;
  std::string Always;
  template <class F>
  void Fields(F& f) {
    // Errors carry this name, not the C++ type's, which keeps them the same as Record's.
    f.Record("Record")
        .Opt("name", Name)
        .Opt("on", On)
        .Opt("count", Count)
        .Opt("times", Times)
        .Put("in", In)
        .Put("at", At)
        .Opt("raw", Raw)
        .Opt("hosts", Hosts)
        .Opt("nested", Nested)
        .Opt("list", List)
        .Opt("expire", Expire, kTimeSeconds)
        .Put("always", Always);
  }
};

std::string encodeFields(const FieldRecordT& r, EncodeOptions o = {}) {
  auto j = ToJSON(r);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(j) << j.error().Message();
  return j ? EncodeJSON(*j, o) : "";
}

TEST(JSONFields, WriteTheSameBytesAsTheTwoListsDid) {
  Record hand;
  FieldRecordT fields;
  EXPECT_EQ(encodeFields(fields), encode(hand));

  hand.Name = fields.Name = "имя <&>";
  hand.On = fields.On = true;
  hand.Count = fields.Count = INT64_MIN;
  hand.Times = fields.Times = {Time(std::chrono::nanoseconds(1)), Time{}};
  hand.In = {5, "u"};
  fields.In = {5, "u"};
  hand.At = fields.At = Time(std::chrono::milliseconds(1'714'558'830'250));
  hand.Raw.text = fields.Raw.text = R"( {"b": 1, "a": [true, null]} )";
  hand.Hosts = fields.Hosts = {{"z", {"1"}}, {"a", {"2", "3"}}};
  // Nested and In are set separately because the two records hold different inner types.
  hand.Nested = {{"k", Inner{1, ""}}};
  fields.Nested = {{"k", FieldInner{1, ""}}};
  hand.Always = fields.Always = "v";
  EXPECT_EQ(encodeFields(fields, {.indent = 2}), encode(hand, {.indent = 2}));
}

TEST(JSONFields, RoundTripEveryRule) {
  FieldRecordT r;
  r.Name = "n";
  r.On = true;
  r.Count = 42;
  r.Times = {Time(std::chrono::seconds(1))};
  r.In = {7, "x"};
  r.At = Time(std::chrono::nanoseconds(1'714'558'830'000'000'123));
  r.Raw.text = R"({"x":[1,{"y":"z"}]})";
  r.Hosts = {{"h", {"1.1.1.1"}}};
  r.Nested = {{"a", FieldInner{0, "y"}}};
  r.List = {{1, ""}, {0, "z"}};
  // The .999 is cut, not rounded: the text says 10:20:30, not 10:20:31.
  r.Expire = Time(std::chrono::milliseconds(1'714'558'830'999));
  std::string text = encodeFields(r);
  EXPECT_NE(text.find(R"("expire":"2024-05-01T10:20:30Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("at":"2024-05-01T10:20:30.000000123Z")"), std::string::npos) << text;

  FieldRecordT back;
  ASSERT_TRUE(DecodeJSON(text, back));
  EXPECT_EQ(back.Name, r.Name);
  EXPECT_EQ(back.Count, r.Count);
  EXPECT_EQ(back.Times, r.Times);
  EXPECT_EQ(back.In, r.In);
  EXPECT_EQ(back.At, r.At);
  EXPECT_EQ(back.Raw, r.Raw);
  EXPECT_EQ(back.Hosts, r.Hosts);
  EXPECT_EQ(back.Nested, r.Nested);
  EXPECT_EQ(back.List, r.List);
  EXPECT_EQ(back.Expire, Time(std::chrono::seconds(1'714'558'830)));  // the fraction is not written
  // Expire has lost its fraction by now, but the text still matches because only whole seconds are
  // written.
  EXPECT_EQ(encodeFields(back), text);
}

TEST(JSONFields, ReadLenientlyAndNameTheRecordInErrors) {
  FieldRecordT r;
  r.Name = "kept";
  ASSERT_TRUE(DecodeJSON(
      R"({"NAME": null, "On": true, "In": {"PORT": 9}, "EXPIRE": "2024-05-01T10:20:30.5+03:00"})",
      r));
  EXPECT_EQ(r.Name, "kept");
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.In.Port, 9);
  // 10:20:30.5 at +03:00 is 07:20:30.5 UTC. The seconds rule applies to writing only, so the half
  // second survives reading.
  EXPECT_EQ(r.Expire, Time(std::chrono::milliseconds(1'714'548'030'500)));

  struct Case {
    // An error inside a list element names the element's record, Inner.port, and not Record.list.
    std::string in, err;
  } cases[] = {
      {R"({"on": "yes"})", "json: cannot unmarshal string into Record.on of type bool"},
      {R"({"list": [{"port": "1"}]})",
       "json: cannot unmarshal string into Inner.port of type integer"},
      {R"({"expire": 5})", "json: cannot unmarshal number 5 into Record.expire of type time"},
      {R"({"in": 1})", "json: cannot unmarshal number 1 into Record.in of type object"},
      {R"("text")", "json: cannot unmarshal string into Record of type object"},
  };
  for (const auto& c : cases) {
    FieldRecordT x;
    auto s = DecodeJSON(c.in, x);
    ASSERT_FALSE(s) << c.in;
    EXPECT_EQ(s.error().Message(), c.err);
  }
}

// What a reader of SourceText sees of each value, while the text decodes.
struct Spy {
  // Holds copies of the text, so the test can look at them after the decode has ended.
  std::map<std::string, std::string> seen;  // key -> text
  Status FromJSON(const Json& j) {
    for (const auto& [k, v] : j.items()) {
      auto t = SourceText(v);
      seen[k] = t ? std::string(*t) : "(none)";
      // The library leaves back() on an empty array undefined, as it does a const lookup of a
      // missing key, hence this check and the contains() below.
      if (v.is_array() && !v.empty()) {
        auto e = SourceText(v.back());
        seen[k + "[-1]"] = e ? std::string(*e) : "(none)";
      }
      if (v.is_object() && v.contains("n")) {
        auto e = SourceText(v["n"]);
        seen[k + ".n"] = e ? std::string(*e) : "(none)";
      }
    }
    return Ok();
  }
};

TEST(JSONSource, ValuesKeepTheTextTheyWereWrittenWith) {
  Spy s;
  // The input opens with a byte order mark and a space, and has uneven spacing, so each text must
  // be found at its true place.
  ASSERT_TRUE(DecodeJSON(
      "\xEF\xBB\xBF { \"f\" : 1.10, \"big\":123456789012345678901234567890,"
      "\"e\":1E3 ,\"s\":\"a\\\"]}\\u00e9\", \"o\": {\"n\": -0, \"x\": [1, {\"y\": \"}\"}]},"
      "\"a\":[ 0.5 ,[2.50 ] ], \"d\": 1, \"D\": 2, \"d\": {\"n\" : 3.0}}",
      s));
  EXPECT_EQ(s.seen["f"], "1.10");
  // Too large for a 64-bit integer, and a double would lose digits; the source text keeps them
  // all.
  EXPECT_EQ(s.seen["big"], "123456789012345678901234567890");
  EXPECT_EQ(s.seen["e"], "1E3");
  // The quotes and escapes stay as written, and the escaped quote and brackets inside do not end
  // the value.
  EXPECT_EQ(s.seen["s"], R"("a\"]}\u00e9")");
  EXPECT_EQ(s.seen["o"], R"({"n": -0, "x": [1, {"y": "}"}]})");
  EXPECT_EQ(s.seen["o.n"], "-0");
  // Spaces inside the brackets are kept, those around the value are not.
  EXPECT_EQ(s.seen["a"], "[ 0.5 ,[2.50 ] ]");
  EXPECT_EQ(s.seen["a[-1]"], "[2.50 ]");
  // Of a key written twice the tree holds the last value, and so does its text.
  EXPECT_EQ(s.seen["d"], R"({"n" : 3.0})");
  EXPECT_EQ(s.seen["d.n"], "3.0");
  // Keys that differ only in case remain separate entries in the tree.
  EXPECT_EQ(s.seen["D"], "2");

  // Outside a decode there is no text.
  EXPECT_FALSE(SourceText(Json(1.10)));
}

}  // namespace
}  // namespace base
