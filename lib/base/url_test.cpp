#include "lib/base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(URL, ParseComponents) {
  struct Case {
    std::string in;
    URL want;
    std::string out;  // String(); empty means the input
  };
  auto withUser = [](URL u, Userinfo ui) {
    u.User = std::move(ui);
    return u;
  };
  const Case cases[] = {
      {"http://www.example.com", {.Scheme = "http", .Host = "www.example.com"}, ""},
      {"http://www.example.com/", {.Scheme = "http", .Host = "www.example.com", .Path = "/"}, ""},
      {"http://www.example.com/file%20one%26two",
       {.Scheme = "http",
        .Host = "www.example.com",
        .Path = "/file one&two",
        .RawPath = "/file%20one%26two"},
       ""},
      {"http://www.example.com/a%2fb",
       {.Scheme = "http", .Host = "www.example.com", .Path = "/a/b", .RawPath = "/a%2fb"},
       ""},
      {"ftp://webmaster@www.example.com/",
       withUser({.Scheme = "ftp", .Host = "www.example.com", .Path = "/"},
                Userinfo::User("webmaster")),
       ""},
      {"ftp://john%20doe@www.example.com/",
       withUser({.Scheme = "ftp", .Host = "www.example.com", .Path = "/"},
                Userinfo::User("john doe")),
       ""},
      {"http://user:p%40ss%3Aw@[::1]:8080/x?y=1#frag",
       withUser({.Scheme = "http",
                 .Host = "[::1]:8080",
                 .Path = "/x",
                 .RawQuery = "y=1",
                 .Fragment = "frag"},
                Userinfo::UserPassword("user", "p@ss:w")),
       "http://user:p%40ss%3Aw@[::1]:8080/x?y=1#frag"},
      {"http://user:@host/",
       withUser({.Scheme = "http", .Host = "host", .Path = "/"},
                Userinfo::UserPassword("user", "")),
       ""},
      {"http://www.example.com/?",
       {.Scheme = "http", .Host = "www.example.com", .Path = "/", .ForceQuery = true},
       ""},
      {"http://www.example.com/?q=go+language",
       {.Scheme = "http", .Host = "www.example.com", .Path = "/", .RawQuery = "q=go+language"},
       ""},
      {"http://www.example.com/a?b#c%20d",
       {.Scheme = "http",
        .Host = "www.example.com",
        .Path = "/a",
        .RawQuery = "b",
        .Fragment = "c d",
        .RawFragment = ""},
       ""},
      {"http://x/#a%2Fb",
       {.Scheme = "http", .Host = "x", .Path = "/", .Fragment = "a/b", .RawFragment = "a%2Fb"},
       ""},
      {"mailto:webmaster@golang.org", {.Scheme = "mailto", .Opaque = "webmaster@golang.org"}, ""},
      {"HTTP://www.example.com/",
       {.Scheme = "http", .Host = "www.example.com", .Path = "/"},
       "http://www.example.com/"},
      {"/foo?bar=1", {.Path = "/foo", .RawQuery = "bar=1"}, ""},
      {"//host/p", {.Host = "host", .Path = "/p"}, ""},
      {"file:///etc/hosts", {.Scheme = "file", .Path = "/etc/hosts"}, ""},
      {"unix:/run/sock", {.Scheme = "unix", .Path = "/run/sock", .OmitHost = true}, ""},
      {"http://[fe80::1%25en0]:8080/",
       {.Scheme = "http", .Host = "[fe80::1%en0]:8080", .Path = "/"},
       ""},
      {"http://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84/",
       {.Scheme = "http", .Host = "пример.рф", .Path = "/"},
       "http://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84/"},
      {"vless://uuid@example.com:443?type=tcp&security=tls#My%20Node",
       withUser({.Scheme = "vless",
                 .Host = "example.com:443",
                 .RawQuery = "type=tcp&security=tls",
                 .Fragment = "My Node"},
                Userinfo::User("uuid")),
       ""},
      {"*", {.Path = "*"}, ""},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->Scheme, c.want.Scheme) << c.in;
    EXPECT_EQ(u->Opaque, c.want.Opaque) << c.in;
    EXPECT_EQ(u->User, c.want.User) << c.in;
    EXPECT_EQ(u->Host, c.want.Host) << c.in;
    EXPECT_EQ(u->Path, c.want.Path) << c.in;
    EXPECT_EQ(u->RawPath, c.want.RawPath) << c.in;
    EXPECT_EQ(u->OmitHost, c.want.OmitHost) << c.in;
    EXPECT_EQ(u->ForceQuery, c.want.ForceQuery) << c.in;
    EXPECT_EQ(u->RawQuery, c.want.RawQuery) << c.in;
    EXPECT_EQ(u->Fragment, c.want.Fragment) << c.in;
    EXPECT_EQ(u->RawFragment, c.want.RawFragment) << c.in;
    EXPECT_EQ(u->String(), c.out.empty() ? c.in : c.out) << c.in;
  }
}

// String() reads back as the same URL: no host appears from a path, and a
// host that parsed is written in a form that parses again.
TEST(URL, StringRoundTrips) {
  for (std::string in : {"http:/%2fevil.example/x", "http:/%2fevil.example/x\"",
                         "/%2fevil.example/x{", "%2f%2fevil.example/x\"", "http:///%2fevil/x\"",
                         "unix:/%2F%2Frun/sock<", "http://[fe80::1%25\xc3\xa9]/p",
                         "http://[fe80::1%25%C3%A9]:80/", "http://[fe80::1%25en%200]/"}) {
    SCOPED_TRACE(in);
    auto u = ParseURL(in);
    ASSERT_TRUE(u) << u.error().Message();
    std::string out = u->String();
    auto back = ParseURL(out);
    ASSERT_TRUE(back) << out << ": " << back.error().Message();
    EXPECT_EQ(back->Host, u->Host) << out;
    EXPECT_EQ(back->Path, u->Path) << out;
    EXPECT_EQ(back->String(), out);
  }
  // Built by hand, without a raw form to fall back on.
  URL u{.Scheme = "http", .Path = "//evil.example/x", .OmitHost = true};
  EXPECT_EQ(u.String(), "http:/%2Fevil.example/x");
  EXPECT_EQ(ParseURL(u.String())->Host, "");
}

TEST(URL, HostnamePortAndRedacted) {
  struct Case {
    std::string in, hostname, port;
  };
  const Case cases[] = {
      {"http://example.com:8080/", "example.com", "8080"},
      {"http://example.com/", "example.com", ""},
      {"http://[::1]:443/", "::1", "443"},
      {"http://[2001:db8::1]/", "2001:db8::1", ""},
      {"http://[fe80::1%25eth0]:80/", "fe80::1%eth0", "80"},
      {"http://example.com:/", "example.com", ""},
  };
  for (const auto& c : cases) {
    URL u = ParseURL(c.in).value();
    EXPECT_EQ(u.Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u.Port(), c.port) << c.in;
  }
  URL u = ParseURL("https://alice:secret@host/p").value();
  EXPECT_EQ(u.Redacted(), "https://alice:xxxxx@host/p");
  EXPECT_EQ(ParseURL("https://alice@host/p")->Redacted(), "https://alice@host/p");
  EXPECT_EQ(ParseURL("http://h/a%20b?x=1")->RequestURI(), "/a%20b?x=1");
  EXPECT_EQ(ParseURL("http://h")->RequestURI(), "/");
}

TEST(URL, ParseErrors) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host"},
      {"http://host:80x", "parse \"http://host:80x\": invalid port \":80x\" after host"},
      {"http://a/%zz", "parse \"http://a/%zz\": invalid URL escape \"%zz\""},
      {"http://a/%2", "parse \"http://a/%2\": invalid URL escape \"%2\""},
      {"http://a/#%x", "parse \"http://a/#%x\": invalid URL escape \"%x\""},
      {"http://us%er@a/", "parse \"http://us%er@a/\": invalid URL escape \"%er\""},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://%41/", "parse \"http://%41/\": invalid URL escape \"%41\""},
      {"http://u\"s@h/", "parse \"http://u\\\"s@h/\": net/url: invalid userinfo"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"a:b/c", ""},  // a scheme and an opaque part: no error
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://a/\n", "parse \"http://a/\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(u.has_value()) << c.in;
      continue;
    }
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().Message(), c.err);
  }
}

TEST(URL, EscapeAndUnescape) {
  struct Case {
    std::string in, query, path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abc-_.~XYZ019", "abc-_.~XYZ019", "abc-_.~XYZ019"},
      {"one two", "one+two", "one%20two"},
      {"10%", "10%25", "10%25"},
      {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e", "a%2Fb%3Fc=d&e"},
      {" ?&=#+%!<>#\"{}|\\^[]`☺\t:/@$'()*,;",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%"
       "29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%"
       "3B"},
      {"Привет", "%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82", "%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
  }
  EXPECT_EQ(QueryUnescape("a+b%20c").value(), "a b c");
  EXPECT_EQ(PathUnescape("a+b%20c").value(), "a+b c");
  EXPECT_EQ(QueryUnescape("%zz").error().Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("abc%").error().Message(), "invalid URL escape \"%\"");
  EXPECT_EQ(PathUnescape("%4").error().Message(), "invalid URL escape \"%4\"");
}

TEST(Values, MultimapOperationsAndSortedEncode) {
  Values v;
  v.Set("name", "Ava");
  v.Add("friend", "Jess");
  v.Add("friend", "Sarah");
  v.Add("friend", "Zoe");
  v.Add("a b", "x&y=z");
  EXPECT_EQ(v.Get("name"), "Ava");
  EXPECT_EQ(v.Get("friend"), "Jess");
  EXPECT_EQ(v.GetAll("friend"), (std::vector<std::string>{"Jess", "Sarah", "Zoe"}));
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_TRUE(v.GetAll("missing").empty());
  EXPECT_TRUE(v.Has("name"));
  EXPECT_FALSE(v.Has("Name"));
  EXPECT_EQ(v.Keys(), (std::vector<std::string>{"name", "friend", "a b"}));
  EXPECT_EQ(v.Encode(), "a+b=x%26y%3Dz&friend=Jess&friend=Sarah&friend=Zoe&name=Ava");
  v.Set("friend", "Only");
  EXPECT_EQ(v.GetAll("friend"), (std::vector<std::string>{"Only"}));
  v.Del("friend");
  v.Del("absent");
  EXPECT_FALSE(v.Has("friend"));
  EXPECT_EQ(v.Encode(), "a+b=x%26y%3Dz&name=Ava");
  EXPECT_EQ(Values().Encode(), "");
}

TEST(Values, ParseQueryKeepsGoodPairsAndReportsTheFirstBadOne) {
  Error err;
  Values v = ParseQuery("a=1&b=2&a=3&empty=&novalue&&c=%zz&d=x+y%21", &err);
  EXPECT_EQ(v.GetAll("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(v.Get("b"), "2");
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_TRUE(v.Has("novalue"));
  EXPECT_FALSE(v.Has("c"));
  EXPECT_EQ(v.Get("d"), "x y!");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid URL escape \"%zz\"");

  Values semi = ParseQuery("a=1;b=2&c=3", &err);
  EXPECT_EQ(err.Message(), "invalid semicolon separator in query");
  EXPECT_FALSE(semi.Has("a"));
  EXPECT_EQ(semi.Get("c"), "3");

  EXPECT_FALSE(ParseQueryStrict("x=%").has_value());
  EXPECT_EQ(ParseQueryStrict("x=1&y=2")->Encode(), "x=1&y=2");

  URL u = ParseURL("ss://host/?plugin=v2ray-plugin%3Bpath%3D%2Fws&x=1").value();
  EXPECT_EQ(u.Query().Get("plugin"), "v2ray-plugin;path=/ws");
  EXPECT_EQ(u.Query().Get("x"), "1");
}

}  // namespace
}  // namespace base
