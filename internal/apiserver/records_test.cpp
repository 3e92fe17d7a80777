/*
 * These tests pin the JSON text of the records and the way an Error travels along a chain of
 * errors. Encoding is compared as whole strings, so a renamed, moved or newly omitted key fails
 * here. Decoding is checked through SettingsUpdate, where a missing key must stay distinct from a
 * given one.
 */
#include "internal/apiserver/records.h"

#include <gtest/gtest.h>

namespace jux::apiserver {
namespace {

template <typename T>
std::string encode(const T& rec) {
  // A failed conversion is reported here and gives an empty string, so the caller's comparison
  // fails as well instead of reading a missing value.
  auto j = base::ToJSON(rec);
  EXPECT_TRUE(j);
  return j ? base::EncodeJSON(*j) : "";
}

TEST(Records, EmptyRecordsKeepTheirAlwaysWrittenKeys) {
  // Keys listed with Put appear even when empty; an unset time is written as the first day of year
  // 1.
  EXPECT_EQ(encode(PolicyInfo{}),
            R"({"version":0,"note":"","at":"0001-01-01T00:00:00Z","domains":[],"cidrs":[],)"
            R"("apps":[],"userSet":[]})");
  EXPECT_EQ(encode(Subscription{}), R"({"used":0,"total":0})");
  EXPECT_EQ(encode(LoginResult{}), R"({"loggedIn":false,"device":""})");
  // Seen and Dismissed are both false, but only "seen" is a Put key; "dismissed" is an Opt key and
  // drops out.
  EXPECT_EQ(encode(Notice{}), R"({"id":"","at":"","title":"","text":"","seen":false})");
  EXPECT_EQ(encode(Update{}), R"({"platform":"","current":"","required":false,"available":false})");
  EXPECT_EQ(encode(Settings{}),
            R"({"autoConnect":false,"killSwitch":false,"lanAllowed":false,)"
            R"("lanProxy":{"enabled":false,"port":0,"user":"","pass":""},"hideNotification":false,)"
            R"("tunnel":{"dns":"","dnsCustom":"","dnsBlock":0,"awgPort":0,"method":"","pq":false,)"
            R"("multihop":"","multihopEntry":"","ipMode":"","mux":false,"dpi":"","fragPackets":"",)"
            R"("fragLength":"","fragInterval":"","noise":false,"gameMode":false}})");
}

TEST(Records, FilledRecordsInKeyOrder) {
  Subscription s;
  s.Title = "Pro";
  s.Expire = "2026-01-02T03:04:05Z";
  s.Used = 5;
  // The cast comes before the shift, since 1 << 40 does not fit a 32-bit int.
  s.Total = int64_t(1) << 40;
  EXPECT_EQ(encode(s),
            R"({"title":"Pro","expire":"2026-01-02T03:04:05Z","used":5,"total":1099511627776})");
  Update u;
  u.Platform = "windows";
  u.Current = "1.0";
  u.InApp = true;
  // The nested object keeps the order given here, version before state, rather than sorting its
  // keys.
  u.Download = base::Json{{"version", "1.1"}, {"state", "ready"}};
  EXPECT_EQ(encode(u),
            R"({"platform":"windows","current":"1.0","required":false,)"
            R"("available":false,"inApp":true,"download":{"version":"1.1","state":"ready"}})");
}

TEST(Records, SettingsUpdateLeavesAbsentAndNullKeysUnset) {
  SettingsUpdate up;
  // "TUNNEL" shows that keys match without regard to case. Only dns is given, so the other Tunnel
  // fields take their defaults, not stored values.
  ASSERT_TRUE(base::DecodeJSON(
      R"({"killSwitch": false, "lanProxy": null, "TUNNEL": {"dns": "quad9"}})", up));
  // An optional without a value does not equal false, so this also proves that the key was seen.
  EXPECT_EQ(up.KillSwitch, false);
  EXPECT_FALSE(up.AutoConnect.has_value());
  EXPECT_FALSE(up.LanProxy.has_value());
  ASSERT_TRUE(up.Tunnel.has_value());
  EXPECT_EQ(up.Tunnel->DNS, "quad9");
  EXPECT_EQ(up.Tunnel->IPMode, "");

  auto bad = base::DecodeJSON(R"({"tunnel": {"awgPort": "x"}})", up);
  ASSERT_FALSE(bad);
  // The message takes its path from the name given to Record and the key given to Put.
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal string into Tunnel.awgPort of type integer");
}

TEST(Records, ErrorIsFoundThroughTheChainAndReadsAsItsCause) {
  const base::Error sentinel = base::Error::New("нужен вход");
  base::Error cause = base::Errorf("сайт").WithDetail(42).Wrap(sentinel);
  // The MakeError node sits in the middle of the chain and must add nothing to the message,
  // neither its reason nor a stray colon.
  base::Error e = base::Errorf("вход").Wrap(MakeError(500, "state", cause));
  EXPECT_EQ(e.Message(), "вход: сайт: нужен вход");
  ASSERT_NE(ErrorOf(e), nullptr);
  EXPECT_EQ(ErrorOf(e)->Code, 500);
  EXPECT_EQ(ErrorOf(e)->Reason, "state");
  EXPECT_TRUE(base::Is(e, sentinel));
  ASSERT_NE(base::As<int>(e), nullptr);  // the cause's own detail stays reachable
  EXPECT_EQ(*base::As<int>(e), 42);

  base::Error zero = MakeError(0, base::Error::New("x"));
  EXPECT_EQ(zero.Message(), "x");
  // Code 0 is still a found Error, unlike the plain error below, which has none.
  EXPECT_EQ(ErrorOf(zero)->Code, 0);
  EXPECT_EQ(ErrorOf(base::Error::New("plain")), nullptr);
}

}  // namespace
}  // namespace jux::apiserver
