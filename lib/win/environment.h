// The process environment as Windows keeps it: variable names match without
// regard to case. EmulatedEnvironment holds variables that tests set, with
// nothing inherited.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace win {

class Environment {
 public:
  virtual ~Environment() = default;
  // The value, or nothing when the variable is not set.
  virtual std::optional<std::string> Lookup(std::string_view name) = 0;
  // The value, empty when not set.
  std::string Get(std::string_view name) { return Lookup(name).value_or(""); }
};

class EmulatedEnvironment : public Environment {
 public:
  std::optional<std::string> Lookup(std::string_view name) override;
  void Set(std::string_view name, std::string_view value);
  void Unset(std::string_view name);

 private:
  std::mutex mu_;                            // guards vars_
  std::map<std::string, std::string> vars_;  // upper-case name -> value
};

// The environment of this process, names compared without regard to case.
Environment& SystemEnvironment();

}  // namespace win
