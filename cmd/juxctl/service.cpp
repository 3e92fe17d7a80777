/*
 * Drives the local JUX service over HTTP for the status, split and doctor commands. Each command
 * parses its flags, builds a Service with the token read from disk, and sends its requests through
 * Service::call, which turns a reply into a decoded record or an error text. split reads the
 * rules, edits the record and posts it back whole. doctor prints a report and, with --fix, walks
 * through its broken findings, sending each repair with the epoch of the report in hand and
 * starting over from a fresh report when the service answers that the epoch has moved on.
 */
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/juxctl/juxctl.h"
#include "internal/split/split.h"
#include "lib/base/text.h"
#include "lib/base/timefmt.h"
#include "lib/base/utf8.h"
#include "lib/netio/http_client.h"
#include "lib/win/userenv.h"

namespace jux::juxctl {

const std::string_view kStartAdvice = "net start JUX (от администратора)";

namespace {

// One MiB. A longer reply is cut here, not refused, and the cut JSON then fails to decode.
constexpr size_t kReplyCap = 1 << 20;
// status and split use this address as it is; doctor can replace it with --api.
constexpr std::string_view kServiceBase = "http://127.0.0.1:8777";

// The file's whole content, or the errno of the failure.
base::Result<std::string> readFile(const std::string& path) {
  // The errno has to reach the caller: uiToken tells a file it may not read from one that is
  // absent by it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::FromErrno(errno, path));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by reading again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::FromErrno(e, path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The token is read here, so a command without one fails with the advice on starting the service
// before any request is sent.
base::Result<Service> serviceAt(std::string base) {
  ASSIGN_OR_RETURN(std::string token, uiToken());
  return Service{std::move(base), std::move(token)};
}

// A failure reply of the service.
struct Failure {
  // Left empty when the reply has no such text; call then reports the status line instead.
  std::string Error;
  template <class F>
  void Fields(F& f) {
    f.Record("Failure").Opt("error", Error);
  }
};

// The decoder keeps a reference to out, so out must live until call returns. call runs it for a
// 200 reply and not otherwise, which leaves out as it was after a failure.
template <class T>
std::function<base::Status(std::string_view)> into(T& out) {
  return [&out](std::string_view body) { return base::DecodeJSON(body, out); };
}

}  // namespace

// The order matters: uiToken takes the first usable file, and its failure message names the first
// entry. A folder that cannot be determined is left out, so the list may be empty.
std::vector<std::string> tokenFiles() {
  std::vector<std::string> files;
  if (auto dir = state::Dir()) files.push_back((std::filesystem::path(*dir) / "ui-token").string());
  if (auto roaming = win::RoamingAppData()) {
    files.push_back((std::filesystem::path(*roaming) / "jux" / "ui-token").string());
  }
  return files;
}

// Goes through the files in order and returns the first token that is not blank. A file that is
// absent or blank is passed over, but one that denies access ends the search, even if a later file
// holds a token, because the user then needs a different hint: join the group, not start the
// service.
base::Result<std::string> uiToken() {
  std::vector<std::string> files = tokenFiles();
  for (const std::string& f : files) {
    auto text = readFile(f);
    if (!text) {
      int e = base::ErrnoOf(text.error());
      if (e == EACCES || e == EPERM) {
        return base::Fail(base::Errorf(
            "нет доступа к {}: нужно членство в группе jux (newgrp jux или перезайти в систему)",
            f));
      }
      continue;
    }
    // A token written with a trailing newline must go into the header without it. The view points
    // into text, which dies with this round of the loop, so the return below makes a string of its
    // own.
    std::string_view token = base::TrimSpace(*text);
    if (!token.empty()) return std::string(token);
  }
  // A service started with folders of its own (make run's) keeps its token
  // there: juxctl finds it only through the same settings.
  return base::Fail(base::Errorf(
      "служба JUX не запущена: токена нет ({}); запустите её: {}; служба, запущенная со своими "
      "папками (make run), найдётся с теми же JUX_STATE_DIR и JUX_WIN_HOST",
      files.empty() ? std::string("ui-token") : files.front(), kStartAdvice));
}

// Sends one request and reports in two parts. Status 0 means that no HTTP reply came; 200 with an
// error means the body could not be decoded; another status comes with an error too. So err alone
// tells success, while status lets fixAll single out a 409.
Service::Reply Service::call(std::string_view method, std::string_view route,
                             const std::string* body,
                             const std::function<base::Status(std::string_view)>& decode,
                             base::Duration limit) const {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto req = netio::Request::New(ctx, std::string(method), std::string(base) + std::string(route),
                                 body ? *body : std::string());
  if (!req) return {0, req.error()};
  req->header.Set("X-Jux-Token", token);
  if (body) req->header.Set("content-type", "application/json");
  // Created on the first call and shared by later ones, whichever Service makes them.
  static netio::Client httpClient;
  auto resp = httpClient.Do(std::move(*req));
  if (!resp) {
    return {0, base::Errorf("служба JUX не отвечает ({}); запустите её: {}", resp.error().Message(),
                            kStartAdvice)};
  }
  std::string text;
  uint8_t buf[16384];
  while (text.size() < kReplyCap) {
    // The last read asks for no more than is left under the cap, so text cannot grow past it: 64
    // full buffers of 16384 bytes make exactly 1 MiB.
    size_t want = std::min(sizeof buf, kReplyCap - text.size());
    auto n = resp->body->Read(std::span<uint8_t>(buf, want));
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buf), *n);
  }
  resp->body->Close();
  // Other 2xx codes count as failures too. A null decode accepts the body without looking at it.
  if (resp->status == 200) {
    if (auto s = decode ? decode(text) : base::Ok(); !s) {
      return {200, base::Errorf("непонятный ответ службы: {}", s.error().Message())};
    }
    return {200, {}};
  }
  // The service's own words are preferred. A body that is not JSON, or has no error text, gives
  // the status and reason, as in "служба ответила 401 Unauthorized".
  Failure failure;
  if (base::DecodeJSON(text, failure) && !failure.Error.empty()) {
    return {resp->status, base::Errorf("служба: {}", failure.Error)};
  }
  return {resp->status, base::Errorf("служба ответила {} {}", resp->status, resp->reason)};
}

// Below 1 GiB the division drops the fraction, so 1073741823 bytes are "1023 МБ"; from 1 GiB on
// there is one decimal, and 1610612736 bytes are "1.5 ГБ".
std::string formatBytes(int64_t bytes) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  if (bytes < kGiB) return fmt::format("{} МБ", bytes / (int64_t{1} << 20));
  return fmt::format("{:.1f} ГБ", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

// The flags outrank the state: Connected is looked at first, then Resuming, and State by itself
// last. A "recovering" state with Resuming set therefore reads as waiting for the network. An
// unknown state gives an empty text.
std::string statusText(const StatusRecord& st) {
  if (st.Connected) return st.State == "degraded" ? "подключено, связь ухудшилась" : "подключено";
  if (st.Resuming) return "жду сеть, подключусь сам";
  static const std::map<std::string_view, std::string_view> byState = {
      {"offline", "отключено"},
      {"preparing", "готовлюсь"},
      {"racing", "ищу рабочий сервер"},
      {"connecting", "поднимаю туннель"},
      {"verifying", "проверяю связь"},
      {"switching", "переключаю сервер"},
      {"recovering", "перестраиваю маршрут"},
  };
  auto it = byState.find(st.State);
  return it == byState.end() ? std::string() : std::string(it->second);
}

// The caller passes now, and both the session's length and the subscription's expiry are measured
// against it, so a fixed time gives a fixed text.
std::string statusLines(const StatusRecord& st, base::Time now) {
  std::string out;
  auto add = [&out](const std::string& s) { out += s + "\n"; };
  add(fmt::format("служба {}: {}", st.Version, statusText(st)));
  if (!st.Reason.empty() && st.Reason != "stopped") {
    add(fmt::format("причина: {}{}", st.Reason, st.Detail.empty() ? "" : " — " + st.Detail));
  }
  if (st.Connected) {
    add(fmt::format("сервер: {} ({}/{})", st.Profile, st.Protocol, st.Transport));
    // A start time that does not parse leaves the session line out and the rest of the status
    // intact.
    if (auto since = base::ParseRFC3339(st.Since)) {
      // Rounded to the nearest second: 3667 s print as "1h1m7s".
      auto secs = std::chrono::round<std::chrono::seconds>(now - *since);
      add("сессия: " + base::FormatDuration(secs));
    }
  }
  add(fmt::format("kill switch: {}", st.KillSwitch ? "стоит" : "нет"));
  if (!st.Conflict.empty()) add("другой VPN: " + st.Conflict);
  if (!st.LoggedIn) {
    add("вход: нет — juxctl login или окно");
  } else if (!st.Device.empty()) {
    add("устройство: " + st.Device);
  }
  if (!st.Network.empty()) add("сеть: " + st.Network);
  if (st.Subscription) {
    const StatusSubscription& sub = *st.Subscription;
    // Stays when Expire does not parse, an empty one included.
    std::string term = "бессрочно";
    if (auto exp = base::ParseRFC3339(sub.Expire)) {
      // to_time_t takes the system clock's own time points, so the value is first brought to that
      // resolution.
      std::time_t t = std::chrono::system_clock::to_time_t(
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(*exp));
      std::tm tm{};
      ::localtime_r(&t, &tm);
      // The day is the local one: 23:00 UTC on 5 March is 06.03 in a zone three hours ahead. tm
      // counts months from 0 and years from 1900, hence the additions.
      term = fmt::format("{}{:02}.{:02}.{:04}", *exp < now ? "истекла " : "до ", tm.tm_mday,
                         tm.tm_mon + 1, tm.tm_year + 1900);
    }
    std::string traffic;
    // Without a positive total there is no "из" to print, so the traffic is dropped even if some
    // was used.
    if (sub.Total > 0) {
      traffic = fmt::format(", трафик {} из {}", formatBytes(sub.Used), formatBytes(sub.Total));
    }
    add(fmt::format("{}: {}{}", sub.Title.empty() ? "подписка" : sub.Title, term, traffic));
    if (!sub.Announce.empty()) add("объявление: " + sub.Announce);
  }
  return out;
}

base::Status cmdStatus(Env& env, Args args) {
  base::FlagSet fs("status");
  bool raw = false;
  fs.Bool(&raw, "json", "сырой ответ службы");
  RETURN_IF_ERROR(parseFlags(env, fs, args));
  ASSIGN_OR_RETURN(Service svc, serviceAt(std::string(kServiceBase)));
  if (raw) {
    std::string body;
    auto r = svc.call(
        "GET", "/api/status", nullptr,
        [&body](std::string_view text) -> base::Status {
          // Parsed just to make sure the reply is JSON. The text itself is printed, so keys that
          // StatusRecord does not know are kept.
          ASSIGN_OR_RETURN(base::Json j, base::ParseJSON(text));
          (void)j;
          body = std::string(base::TrimSpace(text));
          return base::Ok();
        },
        std::chrono::seconds(5));
    if (r.err) return base::Fail(r.err);
    line(env, body);
    return base::Ok();
  }
  StatusRecord st;
  auto r = svc.call("GET", "/api/status", nullptr, into(st), std::chrono::seconds(5));
  if (r.err) return base::Fail(r.err);
  std::string text = statusLines(st, env.Clock().Now());
  // The text already ends with a newline, so it is written as it is and not through line.
  std::fwrite(text.data(), 1, text.size(), env.out);
  return base::Ok();
}

// Drops each entry equal to value apart from case, so "YA.RU" removes "ya.ru". A value that is not
// in the list changes nothing.
std::vector<std::string> without(const std::vector<std::string>& list, std::string_view value) {
  std::vector<std::string> out;
  for (const std::string& s : list) {
    if (!base::EqualFold(s, value)) out.push_back(s);
  }
  return out;
}

namespace {

// A value for the subnets: a range or an IPv6 address, or four parts of an
// IPv4 address (digits, or at least no lower-case letters).
bool isCIDR(std::string_view v) {
  if (v.find('/') != std::string_view::npos || v.find(':') != std::string_view::npos) return true;
  size_t dots = 0;
  for (char c : v) {
    if (c == '.') dots++;
    if (c >= 'a' && c <= 'z') return false;
  }
  return dots == 3;
}

// Whether a domain rule names a host once the service has normalised it as
// it stores one (scheme, path, port, "*." and "www." gone, IDN in ASCII).
bool hostLike(std::string_view v) {
  std::string n = split::normalize(v);
  // 253 characters for a name and 63 for a label are the limits of DNS.
  if (n.empty() || n.size() > 253) return false;
  size_t label = 0;
  // The added dot closes the last label, so it gets the same length check as the others: "a..b"
  // fails at its empty middle label.
  for (char c : n + ".") {
    if (c == '.') {
      if (label == 0 || label > 63) return false;
      label = 0;
      continue;
    }
    // The underscore is let through for names such as "_dmarc.example.org". Capitals are refused,
    // so they must have been folded by normalize.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    label++;
  }
  return true;
}

}  // namespace

// A read, change and write of the whole record. The --add values are checked before anything is
// read or sent, so one bad value leaves the stored rules untouched, good values beside it
// included.
base::Status cmdSplit(Env& env, Args args) {
  base::FlagSet fs("split");
  bool on = false, off = false, ru = false, noRu = false;
  std::vector<std::string> add, del;
  fs.Bool(&on, "on", "включить сплит-туннель");
  fs.Bool(&off, "off", "выключить сплит-туннель");
  fs.Bool(&ru, "ru", "российские сайты напрямую");
  fs.Bool(&noRu, "no-ru", "российские сайты через туннель");
  multiFlag(fs, &add, "add", "добавить домен или подсеть (можно несколько раз)");
  multiFlag(fs, &del, "del", "убрать домен или подсеть");
  RETURN_IF_ERROR(parseFlags(env, fs, args));
  // The service refuses an address rule that does not parse; a domain that
  // cannot be one would be stored and match nothing.
  for (const std::string& v : add) {
    if (!isCIDR(v) && !hostLike(v)) {
      return base::Fail(base::Errorf("--add «{}»: это не домен и не подсеть", v));
    }
  }
  ASSIGN_OR_RETURN(Service svc, serviceAt(std::string(kServiceBase)));

  SplitRecord rec;
  auto r = svc.call("GET", "/api/split", nullptr, into(rec), std::chrono::seconds(15));
  if (r.err) return base::Fail(r.err);

  bool changed = false;
  // The negative flag is applied second, so --off wins over --on and --no-ru over --ru.
  if (on) rec.Enabled = true;
  if (off) rec.Enabled = false;
  if (ru) rec.RussiaDirect = true;
  if (noRu) rec.RussiaDirect = false;
  // Tells whether flags were given, not whether the record differs: --on for a tunnel already on
  // still posts.
  changed = on || off || ru || noRu;
  for (const std::string& v : add) {
    (isCIDR(v) ? rec.CIDRs : rec.Domains).push_back(v);
    changed = true;
  }
  // Runs after the additions, so a value given to both --add and --del ends up removed. Both lists
  // are searched, as the value may stand in either.
  for (const std::string& v : del) {
    rec.Domains = without(rec.Domains, v);
    rec.CIDRs = without(rec.CIDRs, v);
    changed = true;
  }
  if (changed) {
    ASSIGN_OR_RETURN(std::string body, base::MarshalJSON(rec));
    SplitRecord reply;
    r = svc.call("POST", "/api/split", &body, into(reply), std::chrono::seconds(15));
    if (r.err) return base::Fail(r.err);
    // What is printed below is the service's answer, so it shows the rules as the service holds
    // them and not as they were typed.
    rec = std::move(reply);
  }
  line(env, fmt::format("сплит-туннель: {}; российские сайты напрямую: {}",
                        rec.Enabled ? "включён" : "выключен", rec.RussiaDirect));
  line(env, fmt::format("домены ({}): {}", rec.Domains.size(), base::Join(rec.Domains, ", ")));
  line(env, fmt::format("подсети ({}): {}", rec.CIDRs.size(), base::Join(rec.CIDRs, ", ")));
  return base::Ok();
}

// ---- doctor ----

base::Result<doctor::Report> Service::doctor(std::FILE* out) const {
  std::fputs("проверяю, это до минуты…\n", out);
  // Without the flush the notice could sit in the buffer while the request below runs, for up to
  // 120 s.
  std::fflush(out);
  doctor::Report rep;
  auto r = call("GET", "/api/doctor", nullptr, into(rep), std::chrono::seconds(120));
  if (r.err) return base::Fail(r.err);
  return rep;
}

// The status comes back beside the error so that fixAll can tell a 409 from other failures; result
// is filled from a 200 reply.
Service::FixReply Service::fix(const std::string& action, uint64_t epoch) const {
  base::Json req = base::Json::object();
  req["action"] = action;
  req["epoch"] = epoch;
  std::string body = req.dump();
  FixReply out;
  auto r = call("POST", "/api/doctor/fix", &body, into(out.result), std::chrono::seconds(180));
  out.status = r.status;
  out.err = r.err;
  return out;
}

// The service may send a boolean or a reason in words. Empty means not skipped, which is also the
// answer for false, for a missing value and for other JSON types.
std::string skippedText(const fixResult& r) {
  if (!r.Skipped) return "";
  if (r.Skipped->is_boolean()) return r.Skipped->get<bool>() ? "служба пропустила действие" : "";
  if (r.Skipped->is_string()) return r.Skipped->get<std::string>();
  return "";
}

void printReport(std::FILE* out, const doctor::Report& report) {
  size_t width = 0;
  // Counted in characters, not bytes, or Cyrillic names would get a column twice too wide: "Сеть"
  // is 4 characters in 8 bytes.
  for (const doctor::Finding& f : report.Findings) width = std::max(width, base::RuneCount(f.Name));
  for (const doctor::Finding& f : report.Findings) {
    std::string l = fmt::format("{} {}", f.OK ? "✓" : "✕", base::PadRight(f.Name, width));
    if (!f.Detail.empty()) l += "  " + f.Detail;
    if (f.OK) {
      l += fmt::format(" ({} мс)", f.TookMs);
    } else if (!f.Fix.empty()) {
      l += " → " + f.Fix;
    }
    std::fprintf(out, "%s\n", l.c_str());
  }
  if (!report.Summary.empty()) std::fprintf(out, "\n%s\n", report.Summary.c_str());
}

// Anything but a clear yes is a no, an empty line and the end of the input included. It reads up
// to one newline and leaves the rest for the next question.
bool ask(Env& env, std::string_view question) {
  std::fwrite(question.data(), 1, question.size(), env.out);
  std::fflush(env.out);
  std::string answer;
  // c is an int because EOF lies outside the byte values.
  for (int c; (c = std::fgetc(env.in)) != EOF && c != '\n';) answer.push_back(static_cast<char>(c));
  std::string a = base::ToLower(base::TrimSpace(answer));
  return a == "y" || a == "yes" || a == "д" || a == "да";
}

// Offers an action once and takes the next from the newest report, until none is left untried.
// tried grows with each round except after a conflict, and conflicts are limited, so the loop
// ends. report is a copy of its own because replies replace it.
base::Status fixAll(Env& env, const Service& svc, bool yes, doctor::Report report) {
  std::set<std::string> tried;
  bool repaired = false;
  // Counts over the whole run, not for each action.
  int conflicts = 0;
  // Searches from the top each time, since the report may be a new one. Findings with the action
  // "user" are not offered.
  auto next = [&]() -> const doctor::Finding* {
    for (const doctor::Finding& f : report.Findings) {
      if (!f.OK && !f.Action.empty() && f.Action != "user" && !tried.contains(f.Action)) return &f;
    }
    return nullptr;
  };
  while (const doctor::Finding* found = next()) {
    const doctor::Finding f = *found;  // the report may be replaced below
    // Marked before the question, so a refused action is not asked about again, and two findings
    // with the same action lead to one offer.
    tried.insert(f.Action);
    const std::string& what = f.Fix.empty() ? f.Action : f.Fix;
    if (!yes && !ask(env, fmt::format("Исправить «{}»: {}? [y/N] ", f.Name, what))) continue;

    Service::FixReply r = svc.fix(f.Action, report.Epoch);
    // The epoch sent no longer matches the service's state. The report is fetched anew and the
    // action made available again, so it is retried if its finding is still broken. The fourth
    // conflict gives up.
    if (r.status == 409) {
      if (++conflicts > 3) {
        return base::Fail(base::Error::New(
            "состояние службы меняется быстрее, чем мы успеваем чинить; повторите позже"));
      }
      line(env, "состояние изменилось, проверяю заново");
      ASSIGN_OR_RETURN(report, svc.doctor(env.out));
      printReport(env.out, report);
      tried.erase(f.Action);
      continue;
    }
    if (r.err) return base::Fail(r.err);
    const fixResult& res = r.result;
    // An error outranks a skip, and a skip outranks Fixed. skip is declared in the condition so
    // that the later branches can use it.
    if (std::string skip = skippedText(res); !res.Error.empty()) {
      line(env, fmt::format("✕ {}: {}", f.Name, res.Error));
    } else if (!skip.empty()) {
      line(env, fmt::format("· {}: пропущено — {}", f.Name, skip));
    } else if (res.Fixed) {
      line(env, fmt::format("✓ {}: исправлено", f.Name));
      repaired = true;
    } else {
      line(env, fmt::format("✕ {}: не помогло", f.Name));
    }
    // A reply without a report leaves the old one, with its epoch, for the next round.
    if (res.Report) report = *res.Report;
  }
  // A refused action stays in tried, so a "no" does not end in "nothing to fix". The closing
  // report appears if at least one repair worked.
  if (tried.empty()) {
    line(env, "");
    line(env, "чинить нечего: сломанных звеньев с действием нет");
  } else if (repaired) {
    line(env, "");
    line(env, "после починки:");
    printReport(env.out, report);
  }
  return base::Ok();
}

base::Status cmdDoctor(Env& env, Args args) {
  base::FlagSet fs("doctor");
  std::string api(kServiceBase);
  bool fix = false, yes = false;
  fs.String(&api, "api", "адрес API службы");
  fs.Bool(&fix, "fix", "предложить починку сломанных звеньев");
  fs.Bool(&yes, "yes", "с --fix: чинить без вопросов");
  RETURN_IF_ERROR(parseFlags(env, fs, args));
  while (api.ends_with('/')) api.pop_back();
  ASSIGN_OR_RETURN(Service svc, serviceAt(api));
  ASSIGN_OR_RETURN(doctor::Report report, svc.doctor(env.out));
  printReport(env.out, report);
  // --yes has no effect without --fix.
  if (!fix) return base::Ok();
  return fixAll(env, svc, yes, std::move(report));
}

}  // namespace jux::juxctl
