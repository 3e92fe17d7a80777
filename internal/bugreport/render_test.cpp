/*
 * Compares the text from Render and the JSON of a Report with complete literals. Both show local
 * time, so each test creates a ZoneScope before it formats anything. A filled report from full()
 * covers the optional parts, and sparse ones show what disappears when those are empty.
 */
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "internal/bugreport/bugreport.h"
#include "lib/base/json.h"
#include "lib/base/timefmt.h"

namespace jux::bugreport {
namespace {

// Sets TZ for the life of the object and puts the earlier state back at the end. The environment
// belongs to the whole process, so code on other threads must not read or change it meanwhile.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps its own zone data; tzset makes it read TZ again.
    tzset();
  }
  ~ZoneScope() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Tells an unset TZ from one set to an empty text, which old_ alone could not.
  bool had_ = false;
  std::string old_;
};

// Two values here are treated differently by the two outputs: the empty "detail" is dropped by
// Render but kept in JSON, and the quarter second is cut by Render but kept in JSON.
Report full() {
  Report r;
  r.At = *base::ParseRFC3339("2026-03-01T09:08:07.25Z");
  r.Text = "не подключается";
  r.Contact = "@ivan";
  r.Version = "0.4.49";
  r.Platform = "windows";
  r.OS = "Windows 11 Pro 23H2 (22631)";
  r.Model = "LENOVO 20XW";
  r.Settings = "политика 7; ai 3";
  r.State = {{"state", "offline"},  {"reason", "no_route"}, {"detail", ""},
             {"profile", "Москва"}, {"protocol", "vless"},  {"transport", "tcp"},
             {"network", "wifi"}};
  r.Doctor = {"dns: ок — 1.1.1.1", "route: ошибка — нет"};
  r.Crash = {"SIGSEGV", "  at x"};
  r.Logs = {"10:00:00.000 a", "10:00:01.000 b"};
  return r;
}

TEST(Render, EverySectionInUTC) {
  ZoneScope z("UTC");
  EXPECT_EQ(Render(full()),
            "Jux route — отчёт о проблеме\n"
            "2026-03-01T09:08:07Z\n\n"
            "Что случилось: не подключается\n"
            "Связь: @ivan\n"
            "Версия: 0.4.49 (windows; Windows 11 Pro 23H2 (22631); LENOVO 20XW)\n"
            "Настройки сайта: политика 7; ai 3\n"
            "\nСостояние:\n"
            "  state: offline\n"
            "  reason: no_route\n"
            "  profile: Москва\n"
            "  protocol: vless\n"
            "  transport: tcp\n"
            "  network: wifi\n"
            "\nДиагностика:\n"
            "  dns: ок — 1.1.1.1\n"
            "  route: ошибка — нет\n"
            "\nПадение:\n"
            "SIGSEGV\n"
            "  at x\n"
            "\nЖурнал (2 строк):\n"
            "10:00:00.000 a\n"
            "10:00:01.000 b\n");
}

// POSIX zone texts count westward, so "MSK-3" is three hours ahead of UTC and 23:30 becomes 02:30
// of the next day. The .999 is floored, leaving second 00 and not 01.
TEST(Render, BareReportWithOffset) {
  ZoneScope z("MSK-3");
  Report r;
  r.At = *base::ParseRFC3339("2026-03-01T23:30:00.999Z");
  r.Text = "x";
  r.Version = "0.4.49";
  r.Platform = "windows";
  r.Logs = {"l"};
  EXPECT_EQ(Render(r),
            "Jux route — отчёт о проблеме\n"
            "2026-03-02T02:30:00+03:00\n\n"
            "Что случилось: x\n"
            "Версия: 0.4.49 (windows)\n"
            "\nЖурнал (1 строк):\n"
            "l\n");
}

// The state keys come out sorted, unlike in Render, and "crash" and "settings" follow "logs". In
// the bare report the empty optional members vanish, while "text", "version" and "platform" stay
// as empty strings.
TEST(Report, JSONKeysInOrderWithLocalTime) {
  ZoneScope z("MSK-3");
  auto s = base::MarshalJSON(full());
  ASSERT_TRUE(s);
  EXPECT_EQ(
      *s,
      R"j({"at":"2026-03-01T12:08:07.25+03:00","text":"не подключается","contact":"@ivan",)j"
      R"j("version":"0.4.49","platform":"windows","os":"Windows 11 Pro 23H2 (22631)",)j"
      R"j("model":"LENOVO 20XW","state":{"detail":"","network":"wifi","profile":"Москва",)j"
      R"j("protocol":"vless","reason":"no_route","state":"offline","transport":"tcp"},)j"
      R"j("doctor":["dns: ок — 1.1.1.1","route: ошибка — нет"],)j"
      R"j("logs":["10:00:00.000 a","10:00:01.000 b"],"crash":["SIGSEGV","  at x"],"settings":"политика 7; ai 3"})j");
  Report bare;
  bare.At = *base::ParseRFC3339("2026-03-01T09:08:07Z");
  auto b = base::MarshalJSON(bare);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, R"j({"at":"2026-03-01T12:08:07+03:00","text":"","version":"","platform":""})j");
}

}  // namespace
}  // namespace jux::bugreport
