// The bytes a file held at its last load and what they decoded to: a load
// that finds the same bytes again answers with a copy instead of parsing and
// unprotecting them anew. The status poll loads the state and subscription
// files many times a second; reading a file costs little, decoding it much.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "lib/win/dpapi.h"

namespace jux::state {

template <class T>
class LastDecoded {
 public:
  // decode(text) unless path, dp and text are those of the last call.
  T Get(const std::string& path, const win::DataProtection& dp, std::string text,
        const std::function<T(const std::string&)>& decode) {
    {
      std::lock_guard lk(mu_);
      if (value_ && dp_ == &dp && path_ == path && text_ == text) return *value_;
    }
    T v = decode(text);
    std::lock_guard lk(mu_);
    dp_ = &dp;
    path_ = path;
    text_ = std::move(text);
    value_ = v;
    return v;
  }

 private:
  std::mutex mu_;
  const win::DataProtection* dp_ = nullptr;  // under mu_, with the rest
  std::string path_, text_;
  std::optional<T> value_;
};

}  // namespace jux::state
