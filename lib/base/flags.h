// Command-line flags with the rules of Go's flag package: "-name" or
// "--name"; "-name=value" or "-name value" ("-name" alone for booleans, which
// take a value only after "="); parsing stops at the first argument that is
// not a flag, or after "--"; the rest are positional (Args).
//
//   base::FlagSet fs("juxd");
//   std::string listen = "127.0.0.1:8777";
//   bool cleanup = false;
//   fs.String(&listen, "listen", "address of the local API");
//   fs.Bool(&cleanup, "cleanup", "undo what a crashed run left behind");
//   if (auto s = fs.Parse(argc, argv); !s) ...
//
// The variable's value before registration is the default.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/error.h"

namespace base {

// "-h" or "-help" given and not defined: "flag: help requested".
extern const Error ErrHelp;

// What a failed Parse found, for a program that words its own messages:
// every error of Parse but ErrHelp carries one (base::As<FlagProblem>).
struct FlagProblem {
  enum class Kind { kSyntax, kUndefined, kNoValue, kBadValue };
  Kind kind = Kind::kSyntax;
  std::string flag;   // the flag's name; for kSyntax the whole argument
  std::string value;  // kBadValue: the value given
  std::string type;   // kBadValue: the flag's kind ("bool", "int", "string", ...)
  std::string cause;  // kBadValue: why the value was refused
};

// One flag as it was defined.
struct FlagInfo {
  std::string name;
  std::string usage;
  std::string defValue;  // the default as text
  std::string type;      // "bool", "int", "uint", "string", "duration" or "value" (Func)
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Each binds a flag to a variable the caller owns, which must outlive Parse.
  void Bool(bool* p, std::string_view name, std::string_view usage);
  void Int(int* p, std::string_view name, std::string_view usage);
  void Int64(int64_t* p, std::string_view name, std::string_view usage);
  void Uint(unsigned* p, std::string_view name, std::string_view usage);
  void String(std::string* p, std::string_view name, std::string_view usage);
  void Duration(base::Duration* p, std::string_view name, std::string_view usage);
  // A flag whose every value is handed to fn (Go's flag.Func); an error from
  // fn is reported as a bad value.
  void Func(std::string_view name, std::string_view usage,
            std::function<Status(std::string_view)> fn);

  // Parses the arguments after the program name. Errors read like Go's:
  // "flag provided but not defined: -x", "flag needs an argument: -listen",
  // "invalid value \"abc\" for flag -port: parse error",
  // "invalid boolean value \"maybe\" for -on: parse error", "bad flag syntax: ---x".
  Status Parse(std::span<const std::string> args);
  Status Parse(int argc, char** argv);  // skips argv[0]

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  // Go's PrintDefaults text: one entry per flag, sorted by name.
  std::string Defaults() const;
  // "Usage of <name>:\n" followed by Defaults().
  std::string Usage() const;
  // Every flag, sorted by name.
  std::vector<FlagInfo> List() const;
  const std::string& Name() const { return name_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;
    std::string typeName;  // for Defaults: "", "int", "string", "duration", ...
    bool isBool = false;
    bool isString = false;
    std::function<Status(std::string_view)> set;
  };
  void add(Flag f);
  Result<bool> parseOne();

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
};

}  // namespace base
