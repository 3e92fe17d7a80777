/*
 * Turns the command line into one handler call and the handler's result into the process's exit
 * code. Main answers help and version requests itself, looks any other first word up in a fixed
 * table and hands the remaining arguments to the function found there. Errors travel back in two
 * kinds: parseFlags prints its own output and returns an error that carries an exit code, which
 * Main passes on silently, while any other error is printed once by Main and gives 1. The
 * remaining helpers shape flags, names and output lines for the handlers.
 */
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "cmd/juxctl/juxctl.h"
#include "internal/version/version.h"
#include "lib/base/text.h"
#include "lib/base/utf8.h"

namespace jux::juxctl {

// A const at namespace scope would be local to this file; the extern declaration in juxctl.h,
// included above, is what lets other files link to it.
const std::string_view kUsage =
    "juxctl — клиент JUX (Linux)\n"
    "\n"
    "  juxctl login --email ПОЧТА --password ... [--site URL]\n"
    "  juxctl login --key \"слово1 слово2 ... слово12\"\n"
    "  juxctl servers                 список серверов подписки\n"
    "  juxctl list                    подключения из подписки\n"
    "  juxctl probe [--target URL]    проверить все подключения и отсортировать\n"
    "  juxctl run [--name \"Германия (fast)\"] [--socks 10808] [--auto]\n"
    "  sudo juxctl up [--auto] [--dev jux0] [--mtu 1420]   весь трафик в туннель\n"
    "  juxctl status                  состояние службы: туннель, сервер, защита, подписка\n"
    "  juxctl net                     сеть оператора и подсказка сайта по транспорту\n"
    "  juxctl telemetry [--on|--off]  отправка статистики качества связи\n"
    "  juxctl split [--on|--off] [--ru] [--add ДОМЕН] [--add 10.0.0.0/8] [--del …]   "
    "сплит-туннель (через службу)\n"
    "  juxctl doctor [--fix [--yes]] [--api URL]      проверить соединение по звеньям (через "
    "службу);\n"
    "                                 --fix предложит починить сломанное, --yes — без вопросов\n"
    "  juxctl version\n"
    "\n"
    "Состояние хранится в ~/.config/jux/state.json (права 600).\n";

base::Clock& Env::Clock() const { return clock ? *clock : base::RealClock(); }

// Written by length, since a string_view need not end in a zero byte, and never as a format, so a
// percent sign in s is harmless.
void line(Env& env, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), env.out);
  std::fputc('\n', env.out);
}

namespace {

// Travels as the detail of an error. The type is local to this file, so other files read it
// through exitCodeOf.
struct ExitCode {
  int code = 0;
};

// The text "exit" is not shown to the user: Main finds the code and returns before it prints. Code
// 0 is still an error here, which is how help stops a handler.
base::Error exitWith(int code) { return base::Error::New("exit").WithDetail(ExitCode{code}); }

base::Status cmdUp(Env&, Args) {
  return base::Fail(base::Error::New("juxctl up: на Windows ещё не умею"));
}

using Command = base::Status (*)(Env&, Args);

// std::less<> lets find take a string_view without building a string. A new command needs its row
// here; the words for help and version are taken by Main before the lookup.
const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"login", cmdLogin},   {"servers", cmdServers},
      {"list", cmdList},     {"probe", cmdProbe},
      {"run", cmdRun},       {"net", cmdNet},
      {"status", cmdStatus}, {"telemetry", cmdTelemetry},
      {"split", cmdSplit},   {"doctor", cmdDoctor},
      {"up", cmdUp},
  };
  return table;
}

}  // namespace

// An empty result means an ordinary error, which differs from a held 0, the code for help.
std::optional<int> exitCodeOf(const base::Error& err) {
  if (const ExitCode* c = base::As<ExitCode>(err)) return c->code;
  return std::nullopt;
}

namespace {

// What the flag library found, in the tool's own words.
std::string flagError(const base::FlagSet& fs, const base::Error& err) {
  const base::FlagProblem* p = base::As<base::FlagProblem>(err);
  // An error of another type has no flag or kind to put into words, so its own message is used.
  if (!p) return err.Message();
  using Kind = base::FlagProblem::Kind;
  switch (p->kind) {
    case Kind::kSyntax:
      return fmt::format("неверная запись флага: {}", p->flag);
    case Kind::kUndefined:
      if (fs.List().empty()) {
        return fmt::format("у команды {} нет флагов (дан --{})", fs.Name(), p->flag);
      }
      return fmt::format("у команды {} нет флага --{}", fs.Name(), p->flag);
    case Kind::kNoValue:
      return fmt::format("флагу --{} нужно значение", p->flag);
    case Kind::kBadValue:
      if (p->type == "bool") {
        return fmt::format("флаг --{} принимает true или false, а не {}", p->flag,
                           base::Quote(p->value));
      }
      if (p->type == "int" || p->type == "uint") {
        return fmt::format("флагу --{} нужно целое число в допустимых пределах, а не {}", p->flag,
                           base::Quote(p->value));
      }
      return fmt::format("значение {} флага --{} не подходит: {}", base::Quote(p->value), p->flag,
                         p->cause);
  }
  // Every case above returns, so this is reached only by a kind the switch does not list.
  return err.Message();
}

// The command's flags, each with its help text and its default.
std::string flagList(const base::FlagSet& fs) {
  // The rows are gathered first because the column width is known only after the last flag.
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const base::FlagInfo& f : fs.List()) {
    std::string head = "--" + f.name;
    if (f.type == "int" || f.type == "uint") {
      head += " ЧИСЛО";
    } else if (f.type != "bool") {
      head += " ТЕКСТ";
    }
    std::string text = f.usage;
    // Defaults that amount to nothing are left out of the help, whatever the flag's type: a text
    // flag with the default "0" shows none either.
    bool zero = f.defValue.empty() || f.defValue == "false" || f.defValue == "0";
    if (!zero) text += fmt::format(" (по умолчанию {})", f.defValue);
    // Counted in characters, as Cyrillic letters take two bytes each: "--socks ЧИСЛО" is 13
    // characters but 18 bytes. This must come before head is moved from below.
    width = std::max(width, base::RuneCount(head));
    rows.emplace_back(std::move(head), std::move(text));
  }
  if (rows.empty()) return fmt::format("у команды {} нет флагов\n", fs.Name());
  std::string out = fmt::format("флаги команды {}:\n", fs.Name());
  for (const auto& [head, text] : rows)
    out += "  " + base::PadRight(head, width) + "  " + text + "\n";
  return out;
}

}  // namespace

base::Status parseFlags(Env& env, base::FlagSet& fs, Args args) {
  auto s = fs.Parse(args);
  if (s) return base::Ok();
  // Parse reports a help request as a failure, so it is told apart before the error path, which
  // would give 2.
  if (base::Is(s.error(), base::ErrHelp)) {
    std::fputs(flagList(fs).c_str(), env.err);
    // A failure even though help succeeded, so that a handler passing it on stops before doing its
    // work.
    return base::Fail(exitWith(0));
  }
  // A command without flags has nothing to list after its error.
  std::string list = fs.List().empty() ? std::string() : flagList(fs);
  std::fprintf(env.err, "%s\n%s", flagError(fs, s.error()).c_str(), list.c_str());
  return base::Fail(exitWith(2));
}

// The flag set keeps the pointer and appends during Parse, so values must outlive that call.
// Nothing is rejected: a blank value is added as an empty string.
void multiFlag(base::FlagSet& fs, std::vector<std::string>* values, std::string_view name,
               std::string_view usage) {
  fs.Func(name, usage, [values](std::string_view v) -> base::Status {
    values->emplace_back(base::TrimSpace(v));
    return base::Ok();
  });
}

std::string displayName(std::string_view name) {
  // A name of 26 characters stays whole; one of 27 becomes 25 and the ellipsis, so the result is
  // never longer than 26.
  if (base::RuneCount(name) <= 26) return std::string(name);
  std::string out;
  std::string_view rest = name;
  for (int i = 0; i < 25 && !rest.empty(); i++) {
    // Moves on by the size of the decoded character, so that a letter of several bytes is not cut
    // in half.
    auto r = base::DecodeRune(rest);
    out.append(rest.substr(0, r.size));
    rest.remove_prefix(r.size);
  }
  return out + "…";
}

int Main(Env& env, Args args) {
  if (args.empty()) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), env.out);
    // The same text as for help, but with code 2, so a script can tell a missing command from a
    // request for help.
    return 2;
  }
  std::string_view word = args[0];
  if (word == "-h" || word == "help" || word == "--help") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), env.out);
    return 0;
  }
  if (word == "-v" || word == "version" || word == "--version") {
    // The copy guarantees the ending zero byte that %s needs.
    std::fprintf(env.out, "juxctl %s\n", std::string(version::kBuild).c_str());
    return 0;
  }
  base::Status s;
  auto it = commands().find(word);
  if (it == commands().end()) {
    // Takes the same way out as a handler's error: printed below, with code 1.
    s = base::Fail(base::Errorf("неизвестная команда {}", base::Quote(word)));
  } else {
    // Drops the command word; args is not empty here, so a lone word leaves an empty span.
    s = it->second(env, args.subspan(1));
  }
  if (s) return 0;
  // Tests whether a code is present, not its value, so help's 0 is returned here too. It must come
  // before the print, or a flag error would be reported twice.
  if (auto code = exitCodeOf(s.error())) return *code;
  std::fprintf(env.err, "ошибка: %s\n", s.error().Message().c_str());
  return 1;
}

}  // namespace jux::juxctl
