// Data protection in machine scope (Windows' CryptProtectData with
// CRYPTPROTECT_LOCAL_MACHINE, no entropy, no description): any process on
// this machine can unprotect what another protected; a blob made on another
// machine cannot be read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace win {

using Bytes = std::vector<uint8_t>;

// Unprotect of a blob that is not ours: made on another machine, damaged or
// cut short ("the data is invalid", Windows' ERROR_INVALID_DATA).
extern const base::Error ErrInvalidData;

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual base::Result<Bytes> Protect(std::span<const uint8_t> plain) = 0;
  virtual base::Result<Bytes> Unprotect(std::span<const uint8_t> blob) = 0;

  base::Result<Bytes> Protect(std::string_view plain) {
    return Protect(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  }
};

// The emulation: AES-256-GCM under a machine key kept in
// <dir>/machine.key, made (mode 0600, folder 0700) on first use. Two
// instances over one folder share the key, as two processes on one machine do.
std::unique_ptr<DataProtection> NewEmulatedDataProtection(std::string dir);

}  // namespace win
