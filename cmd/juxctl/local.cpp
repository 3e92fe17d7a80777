/*
 * Signs in to the site, lists its servers and the subscription's connections, and reports or
 * switches connection statistics. The commands parse their flags before loading the state, so a
 * mistyped flag is reported even where no state can be read. What they share is the saved state:
 * sign-in writes the address, token and device fields there, and the later commands build their
 * client from them. The list goes through loadProfiles, which also stores a renewed token. The
 * network report goes through a reporter that holds its own copy of the state.
 */
#include <fmt/format.h>

#include "cmd/juxctl/juxctl.h"
#include "internal/api/account.h"
#include "internal/core/subscription.h"
#include "internal/platform/platform.h"
#include "internal/version/version.h"
#include "lib/base/text.h"
#include "lib/win/userenv.h"

namespace jux::juxctl {

namespace {

// One static error serves cmdServers and loadProfiles, so both signed-out paths print the same
// text.
const base::Error& errNotLoggedIn() {
  static const base::Error e = base::Error::New("сначала выполните juxctl login");
  return e;
}

}  // namespace

// An empty site means the address kept in the state. cmdLogin passes the flag's value, the other
// callers pass "".
api::Client client(const state::State& st, std::string_view site) {
  std::string base(site.empty() ? std::string_view(st.BaseURL) : site);
  return api::New(base, platform::UserAgent(version::kBuild));
}

base::Status cmdLogin(Env& env, Args args) {
  base::FlagSet fs("login");
  std::string email, password, key, site, deviceName;
  fs.String(&email, "email", "почта аккаунта");
  fs.String(&password, "password", "пароль");
  fs.String(&key, "key", "ключ доступа из 12 слов");
  fs.String(&site, "site", "адрес сайта");
  fs.String(&deviceName, "device-name", "название устройства");
  RETURN_IF_ERROR(parseFlags(env, fs, args));

  ASSIGN_OR_RETURN(state::State st, state::Load());
  if (!site.empty()) st.BaseURL = site;
  api::Client c = client(st, site);
  ASSIGN_OR_RETURN(std::string hwid, st.EnsureHwid());
  // Set before either login call, because the sign-in request carries the hwid in its body.
  c.LoginHwid = hwid;

  // One 30-second limit covers both the sign-in and the device registration that follows, so a
  // slow sign-in leaves less time for the second.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  std::string token;
  // The key wins when both kinds of credentials are given; the e-mail and password are then not
  // looked at.
  if (!key.empty()) {
    ASSIGN_OR_RETURN(token, api::LoginKey(c, ctx, base::TrimSpace(key)));
  } else {
    if (email.empty() || password.empty()) {
      return base::Fail(base::Error::New("нужен --key или пара --email и --password"));
    }
    ASSIGN_OR_RETURN(token, api::LoginEmail(c, ctx, email, password));
  }

  st.AppToken = token;
  // A name already saved is kept, even against a new --device-name. Otherwise the first non-blank
  // of the flag and the host name is taken as typed, spaces included, and "Windows" when both are
  // blank: --device-name " " on host PC-7 gives PC-7.
  if (st.DeviceName.empty()) {
    std::string host = win::ComputerName().value_or("");
    for (const std::string* name : {&deviceName, &host}) {
      if (!base::TrimSpace(*name).empty()) {
        st.DeviceName = *name;
        break;
      }
    }
    if (st.DeviceName.empty()) st.DeviceName = "Windows";
  }
  st.DeviceType = "windows";
  // Saved before the registration, so a refused device still leaves the user signed in and the
  // token on disk.
  RETURN_IF_ERROR(st.Save());

  auto reg = api::RegisterDevice(c, ctx, token, {hwid, st.DeviceName, st.DeviceType});
  // A failed registration is reported but ends with Ok, since the sign-in itself succeeded and is
  // saved.
  if (!reg) {
    line(env, fmt::format("вход выполнен, но устройство не зарегистрировано: {}",
                          reg.error().Message()));
    line(env, "проверьте, что у аккаунта есть активная подписка, затем повторите вход");
    return base::Ok();
  }
  line(env, fmt::format("вход выполнен, устройство {} зарегистрировано (hwid {}…)",
                        base::Quote(st.DeviceName), hwid.substr(0, 8)));
  return base::Ok();
}

base::Status cmdServers(Env& env, Args args) {
  base::FlagSet fs("servers");
  RETURN_IF_ERROR(parseFlags(env, fs, args));
  ASSIGN_OR_RETURN(state::State st, state::Load());
  if (st.AppToken.empty()) return base::Fail(errNotLoggedIn());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  ASSIGN_OR_RETURN(auto servers, api::Servers(client(st, ""), ctx, st.AppToken));
  for (const api::Server& s : servers) {
    line(env, fmt::format("{} {}", base::PadRight(s.Name, 24), s.CountryCode));
  }
  line(env, fmt::format("всего: {}", servers.size()));
  return base::Ok();
}

// Fetches the subscription with the saved token and hwid and returns the parsed profiles together
// with the state, whose token may be newer than the one loaded. The caller's context sets the time
// limit.
base::Result<Loaded> loadProfiles(const base::Context& ctx) {
  Loaded out;
  ASSIGN_OR_RETURN(out.state, state::Load());
  if (out.state.AppToken.empty()) return base::Fail(errNotLoggedIn());
  ASSIGN_OR_RETURN(std::string hwid, out.state.EnsureHwid());
  ASSIGN_OR_RETURN(api::Config cfg, client(out.state, "").Config(ctx, out.state.AppToken, hwid));
  // Handled before the body is parsed, so a subscription that fails to parse does not lose the new
  // token. An empty or unchanged token causes no write.
  if (!cfg.NewToken.empty() && cfg.NewToken != out.state.AppToken) {
    out.state.AppToken = cfg.NewToken;
    (void)out.state.Save();  // the renewed token still serves this run
  }
  ASSIGN_OR_RETURN(out.profiles, core::ParseSubscription(cfg.Body, cfg.ContentType));
  return out;
}

base::Status cmdList(Env& env, Args args) {
  base::FlagSet fs("list");
  RETURN_IF_ERROR(parseFlags(env, fs, args));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(25));
  ASSIGN_OR_RETURN(Loaded l, loadProfiles(ctx));
  for (const core::Profile& p : l.profiles) {
    line(env, fmt::format("{} {} {} {}:{}{}", base::PadRight(displayName(p.Name), 26),
                          base::PadRight(p.Protocol, 9), base::PadRight(p.Transport, 8), p.Address,
                          p.Port, p.Masked() ? " маскировка" : ""));
  }
  line(env, fmt::format("всего: {}", l.profiles.size()));
  return base::Ok();
}

// The source keeps its own copy of the state, so the reporter may outlive the caller's, and later
// changes to that one do not reach it. Without a token or a hwid it yields nullopt instead of a
// site. Sending depends on TelemetryOff alone; TelemetryOn is not consulted.
std::unique_ptr<telemetry::Reporter> reporter(const state::State& st) {
  telemetry::Source source = [st = state::State(st)]() mutable -> std::optional<telemetry::Site> {
    if (st.AppToken.empty()) return std::nullopt;
    auto hwid = st.EnsureHwid();
    if (!hwid) return std::nullopt;
    return telemetry::Site{client(st, ""), st.AppToken, *hwid};
  };
  return std::make_unique<telemetry::Reporter>(std::move(source), std::string(version::kBuild),
                                               "windows", !st.TelemetryOff);
}

// The first Network call is made for its effect and its result dropped; waitDetect then waits, so
// the caller's own Network call comes after detection.
std::unique_ptr<telemetry::Reporter> detectedReporter(const state::State& st,
                                                      const base::Context& ctx) {
  auto rep = reporter(st);
  (void)rep->Network(ctx);
  rep->waitDetect();
  return rep;
}

// Blankness is judged on trimmed text, but the values are printed as they came. Without a positive
// ASN the country is ignored: -1 with "RU" still reads as not determined, while 12389 with no
// country gives "AS12389".
std::string networkLines(const netinfo::Info& net) {
  // A fact not found is said so, as the operator is, never left blank.
  std::string kind(base::TrimSpace(net.Kind));
  std::string iface(base::TrimSpace(net.Iface));
  std::string out = fmt::format("сеть: {} ({})\n", kind.empty() ? "тип неизвестен" : net.Kind,
                                iface.empty() ? "интерфейс неизвестен" : net.Iface);
  if (net.ASN <= 0) return out + "оператор: не определён\n";
  if (base::TrimSpace(net.Country).empty()) return out + fmt::format("оператор: AS{}\n", net.ASN);
  return out + fmt::format("оператор: AS{} {}\n", net.ASN, net.Country);
}

// Tells apart no answer from the site (nullopt) and an answer resting on no events (BasedOn 0).
// Order {"a", "b"} with BasedOn 12 gives "порядок попыток: a, b" and "по 12 событиям".
std::string hintLines(const std::optional<api::Hints>& hints) {
  if (!hints) return "подсказка: сайт её не дал (не вошли или точка недоступна)\n";
  std::string order = base::Join(hints->Order, ", ");
  std::string out =
      fmt::format("порядок попыток: {}\n", base::TrimSpace(order).empty() ? "по умолчанию" : order);
  if (!hints->Avoid.empty()) {
    out += fmt::format("обычно не работает: {}\n", base::Join(hints->Avoid, ", "));
  }
  if (hints->BasedOn != 0) return out + fmt::format("по {} событиям\n", hints->BasedOn);
  return out + "данных по этой сети пока мало: порядок по умолчанию\n";
}

base::Status cmdNet(Env& env, Args args) {
  base::FlagSet fs("net");
  RETURN_IF_ERROR(parseFlags(env, fs, args));
  ASSIGN_OR_RETURN(state::State st, state::Load());
  // Checked before a reporter exists, so with statistics off neither detection nor the hints
  // request is started.
  if (st.TelemetryOff) {
    line(env, "статистика выключена: сеть не измеряется и подсказки не запрашиваются");
    line(env, "включить: juxctl telemetry --on");
    return base::Ok();
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  auto rep = detectedReporter(st, ctx);
  std::fputs(networkLines(rep->Network(ctx)).c_str(), env.out);
  std::optional<api::Hints> hints = rep->Hints(ctx);
  // The hints are already held by value here, so they can still be printed after the reporter is
  // closed.
  rep->Close();
  std::fputs(hintLines(hints).c_str(), env.out);
  return base::Ok();
}

base::Status cmdTelemetry(Env& env, Args args) {
  base::FlagSet fs("telemetry");
  bool on = false, off = false;
  fs.Bool(&on, "on", "включить отправку");
  fs.Bool(&off, "off", "выключить отправку");
  RETURN_IF_ERROR(parseFlags(env, fs, args));
  ASSIGN_OR_RETURN(state::State st, state::Load());
  if (on && off) return base::Fail(base::Error::New("нужно одно из двух: --on или --off"));
  // Both fields are written as a pair, so --off also clears an earlier TelemetryOn and --on clears
  // TelemetryOff. Without a flag the state is only read, and no file is created.
  if (on || off) {
    st.TelemetryOn = on;
    st.TelemetryOff = off;
    RETURN_IF_ERROR(st.Save());
  }
  // Statistics count as on unless TelemetryOff is set, so a fresh state reports them as on.
  if (st.TelemetryOff) {
    line(env, "статистика качества связи: выключена");
    line(env, "наружу уходит только запрос подписки");
  } else {
    line(env, "статистика качества связи: включена");
    line(env, "уходит: имя подключения из подписки, протокол, транспорт, исход,");
    line(env, "задержка, тип сети и номер сети оператора. Адресов сайтов нет.");
  }
  return base::Ok();
}

}  // namespace jux::juxctl
