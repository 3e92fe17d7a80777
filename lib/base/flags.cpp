/*
 * Parses a command line by taking arguments off the front of args_ until one is not a flag, so
 * what remains there is the positional list. Registration stores each flag with its default as
 * text and a closure that converts a value and writes the caller's variable. parseOne finds the
 * flag, runs the closure and marks the name in actual_. Flags must therefore be registered before
 * Parse, and when a later argument fails, variables set by earlier ones keep their new values.
 */
#include "lib/base/flags.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "lib/base/text.h"

namespace base {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

const Error errParse = Error::New("parse error");
const Error errRange = Error::New("value out of range");

// Go's strconv.ParseBool.
Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return Fail(errParse);
}

// Go's strconv.ParseUint with base 0: "0x", "0o", "0b" prefixes, a leading
// "0" for octal, and underscores between digits (or after a prefix).
Result<uint64_t> parseUnsigned(std::string_view s) {
  if (s.empty()) return Fail(errParse);
  unsigned base = 10;
  // 'p' after a base prefix, 'd' after a digit, '_' after an underscore.
  char saw = '^';
  if (s[0] == '0') {
    // A prefix counts only with something after it. "0x" alone is read as octal instead, where the
    // x is refused as a digit. The | 0x20 folds upper case into lower.
    char p = s.size() >= 3 ? char(s[1] | 0x20) : 0;
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
      saw = 'p';
    } else {
      base = 8;
      // The dropped zero counts as a digit already seen, so "0" gives 0, "0_7" gives 7 and "010"
      // gives 8.
      s.remove_prefix(1);
      saw = 'd';
    }
  }
  uint64_t v = 0;
  bool range = false;
  for (char c : s) {
    if (c == '_') {
      if (saw == '^' || saw == '_') return Fail(errParse);
      saw = '_';
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
      d = unsigned((c | 0x20) - 'a' + 10);
    else
      return Fail(errParse);
    // Letters count from 10 in every base, so this one test also refuses 'g' (16) in hexadecimal
    // and '8' in octal.
    if (d >= base) return Fail(errParse);
    saw = 'd';
    // Tests v * base + d against the maximum without computing it, since the product could wrap.
    // In base 10, v = 1844674407370955161 may take a 5 but not a 6. The loop goes on after an
    // overflow so that a bad character further along is still reported as a parse error.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base)
      range = true;
    else
      v = v * base + d;
  }
  // Refuses text that ends in an underscore, such as "1_" or "0x_".
  if (saw != 'd') return Fail(errParse);
  if (range) return Fail(errRange);
  return v;
}

template <typename T>
Result<T> parseSigned(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // One sign has been removed at most, so "+-5" fails here on its second sign.
  ASSIGN_OR_RETURN(uint64_t u, parseUnsigned(s));
  using Limits = std::numeric_limits<T>;
  if (neg) {
    // The negative side reaches one further than the positive: for a 32-bit int, u may be
    // 2147483648. Negating u - 1 and then subtracting 1 reaches -2147483648 without overflow on
    // the way. For "-0", u - 1 wraps round to -1 as int64_t, and the result is 0.
    if (u > uint64_t(Limits::max()) + 1) return Fail(errRange);
    return T(-int64_t(u - 1) - 1);
  }
  if (u > uint64_t(Limits::max())) return Fail(errRange);
  return T(u);
}

// The placeholder name for Defaults: a `quoted` word in the usage text, else
// the flag's type.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage,
                                                 const std::string& typeName) {
  // "write to `file` now" gives the name "file" and the usage "write to file now". A single
  // backquote is left in the text, and the type name is used.
  auto a = usage.find('`');
  if (a != std::string::npos) {
    auto b = usage.find('`', a + 1);
    if (b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      return {name, usage.substr(0, a) + name + usage.substr(b + 1)};
    }
  }
  return {typeName, usage};
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::add(Flag f) {
  // The key is copied first because the flag is moved on the next line. Registering a name again
  // replaces the earlier flag.
  std::string key = f.name;
  flags_[key] = std::move(f);
}

void FlagSet::Bool(bool* p, std::string_view name, std::string_view usage) {
  // The default is turned into text now, so Defaults still shows it after Parse has changed the
  // variable. The type name stays empty because a boolean's help line has no placeholder.
  add(Flag{std::string(name), std::string(usage), *p ? "true" : "false", "", true, false,
           [p](std::string_view v) -> Status {
             // A refused value returns before the assignment, so the variable keeps what it had.
             ASSIGN_OR_RETURN(*p, parseBool(v));
             return Ok();
           }});
}

void FlagSet::Int(int* p, std::string_view name, std::string_view usage) {
  add(Flag{std::string(name), std::string(usage), std::to_string(*p), "int", false, false,
           [p](std::string_view v) -> Status {
             ASSIGN_OR_RETURN(*p, parseSigned<int>(v));
             return Ok();
           }});
}

void FlagSet::Int64(int64_t* p, std::string_view name, std::string_view usage) {
  add(Flag{std::string(name), std::string(usage), std::to_string(*p), "int", false, false,
           [p](std::string_view v) -> Status {
             ASSIGN_OR_RETURN(*p, parseSigned<int64_t>(v));
             return Ok();
           }});
}

void FlagSet::Uint(unsigned* p, std::string_view name, std::string_view usage) {
  add(Flag{std::string(name), std::string(usage), std::to_string(*p), "uint", false, false,
           [p](std::string_view v) -> Status {
             ASSIGN_OR_RETURN(uint64_t u, parseUnsigned(v));
             // parseUnsigned works in 64 bits. Without this test the cast would drop the high
             // bits, and 4294967296 would become 0 in a 32-bit unsigned.
             if (u > std::numeric_limits<unsigned>::max()) return Fail(errRange);
             *p = unsigned(u);
             return Ok();
           }});
}

void FlagSet::String(std::string* p, std::string_view name, std::string_view usage) {
  add(Flag{std::string(name), std::string(usage), *p, "string", false, true,
           [p](std::string_view v) -> Status {
             *p = std::string(v);
             return Ok();
           }});
}

void FlagSet::Duration(base::Duration* p, std::string_view name, std::string_view usage) {
  add(Flag{std::string(name), std::string(usage), FormatDuration(*p), "duration", false, false,
           [p](std::string_view v) -> Status {
             auto d = ParseDuration(v);
             // The error from ParseDuration is replaced, so a bad duration reads "parse error"
             // like a bad number.
             if (!d) return Fail(errParse);
             *p = *d;
             return Ok();
           }});
}

void FlagSet::Func(std::string_view name, std::string_view usage,
                   std::function<Status(std::string_view)> fn) {
  add(Flag{std::string(name), std::string(usage), "", "value", false, false, std::move(fn)});
}

Status FlagSet::Parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  return Parse(args);
}

Status FlagSet::Parse(std::span<const std::string> args) {
  // Arguments left from an earlier Parse are dropped here, but the marks in actual_ are kept.
  args_.assign(args.begin(), args.end());
  for (;;) {
    ASSIGN_OR_RETURN(bool more, parseOne());
    if (!more) return Ok();
  }
}

Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" is positional, as is an empty argument; both stay in args_ and end the parsing.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      // The "--" itself is removed, so Args starts with the argument after it.
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return Fail(
        Errorf("bad flag syntax: {}", s).WithDetail(FlagProblem{FlagProblem::Kind::kSyntax, s}));
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // Splits at the first '=', so "-a=b=c" sets a to "b=c".
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  // The lookup comes before the help check, so a program can define -h or -help itself.
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") return Fail(ErrHelp);
    return Fail(Errorf("flag provided but not defined: -{}", name)
                    .WithDetail(FlagProblem{FlagProblem::Kind::kUndefined, name}));
  }
  Flag& f = it->second;
  if (f.isBool) {
    // A boolean does not take the next argument: in "-on false", on becomes true and "false" ends
    // the flags as a positional. "-on=" hands over an empty value, which parseBool refuses.
    if (!f.set(hasValue ? value : "true"))
      return Fail(Errorf("invalid boolean value {} for -{}: parse error", Quote(value), name)
                      .WithDetail(FlagProblem{FlagProblem::Kind::kBadValue, name, value, "bool",
                                              errParse.Message()}));
  } else {
    // The next argument is taken even when it starts with a dash, so "-n -5" works. "-name="
    // already has a value, the empty one, and leaves the next argument alone.
    if (!hasValue && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      hasValue = true;
    }
    if (!hasValue)
      return Fail(Errorf("flag needs an argument: -{}", name)
                      .WithDetail(FlagProblem{FlagProblem::Kind::kNoValue, name}));
    if (auto st = f.set(value); !st)
      return Fail(Errorf("invalid value {} for flag -{}: {}", Quote(value), name, st.error())
                      .WithDetail(FlagProblem{FlagProblem::Kind::kBadValue, name, value, f.typeName,
                                              st.error().Message()}));
  }
  // Reached only once the value has been accepted, so IsSet stays false for a flag whose value was
  // refused the first time.
  actual_[name] = true;
  return true;
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.contains(name); }

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [key, f] : flags_) {
    std::string line = "  -" + f.name;
    auto [typeName, usage] = unquoteUsage(f.usage, f.typeName);
    if (!typeName.empty()) line += " " + typeName;
    // Only a one-letter flag without a placeholder fits: "  -v" is 4 characters long and keeps its
    // usage on the same line, while "  -n int" is 8 and puts it on the next.
    if (line.size() <= 4)
      line += "\t";
    else
      line += "\n    \t";
    std::string body = usage;
    // The replacement is 6 characters long, and p steps over it; otherwise the search would find
    // the newline just inserted and never end.
    for (size_t p = 0; (p = body.find('\n', p)) != std::string::npos; p += 6)
      body.replace(p, 1, "\n    \t");
    line += body;
    // Zero defaults are not printed. "0s" counts as zero for a duration only, so a string flag
    // with that default still shows it.
    bool zero = f.defValue.empty() || f.defValue == "false" || f.defValue == "0" ||
                (f.typeName == "duration" && f.defValue == "0s");
    if (!zero) {
      line += f.isString ? fmt::format(" (default {})", Quote(f.defValue))
                         : fmt::format(" (default {})", f.defValue);
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::Usage() const { return "Usage of " + name_ + ":\n" + Defaults(); }

std::vector<FlagInfo> FlagSet::List() const {
  std::vector<FlagInfo> out;
  for (const auto& [key, f] : flags_) {
    // Supplies the type name that Bool left empty for the help text.
    out.push_back({f.name, f.usage, f.defValue, f.isBool ? "bool" : f.typeName});
  }
  return out;
}

}  // namespace base
