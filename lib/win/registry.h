// The registry: open a key, list its subkeys, read a value, close. Names and
// texts cross this interface in UTF-8; key and value names compare without
// regard to ASCII case and keep the case they were made with, as on Windows.
// String values (REG_SZ) come back as their UTF-16LE bytes with the
// terminator, as RegQueryValueEx gives them; StringValue and BinaryValue read
// them the way callers want. EmulatedRegistry keeps a key tree in memory that
// tests seed and inspect.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/win/win_errors.h"

namespace win {

// Predefined roots.
enum class Hive { kLocalMachine, kUsers, kCurrentUser };

// Access rights of RegOpenKeyEx.
constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr uint32_t kKeySetValue = 0x0002;
constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWrite = 0x20006;
constexpr uint32_t kKeyWow64_64Key = 0x0100;

// Value types.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;

using RegKey = uint64_t;
constexpr RegKey kInvalidRegKey = 0;

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens root\path ("A\\B", backslashes). A missing key gives
  // kErrorFileNotFound, a refused one kErrorAccessDenied.
  virtual uint32_t OpenKey(Hive root, const std::string& path, uint32_t access, RegKey* out) = 0;
  // The names of the key's direct subkeys, in the registry's listing order.
  // Needs kKeyEnumerateSubKeys.
  virtual uint32_t EnumSubKeys(RegKey key, std::vector<std::string>* names) = 0;
  // A value's type and raw bytes. Needs kKeyQueryValue.
  virtual uint32_t QueryValue(RegKey key, const std::string& name, uint32_t* type,
                              std::vector<uint8_t>* data) = 0;
  // Makes or replaces a value (RegSetValueEx). Needs kKeySetValue.
  virtual uint32_t SetValue(RegKey key, const std::string& name, uint32_t type,
                            const std::vector<uint8_t>& data) = 0;
  virtual uint32_t CloseKey(RegKey key) = 0;
};

// A REG_SZ value as UTF-8 (the terminator and anything after it dropped); a
// missing value or another type is an error.
base::Result<std::string> StringValue(Registry& reg, RegKey key, const std::string& name);
// A value's bytes whatever its type.
base::Result<std::vector<uint8_t>> BinaryValue(Registry& reg, RegKey key, const std::string& name);
// Sets a REG_DWORD value (four bytes, little-endian); the code of a failed
// write is the error's Errno detail.
base::Status SetDwordValue(Registry& reg, RegKey key, const std::string& name, uint32_t value);
// A key opened for the lifetime of the object.
class ScopedKey {
 public:
  ScopedKey(Registry& reg, RegKey key) : reg_(&reg), key_(key) {}
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  ~ScopedKey() {
    if (key_ != kInvalidRegKey) reg_->CloseKey(key_);
  }
  RegKey get() const { return key_; }

 private:
  Registry* reg_;
  RegKey key_;
};
// Opens a key; the code of a failed open is the error's detail (Errno-like).
base::Result<std::unique_ptr<ScopedKey>> OpenScopedKey(Registry& reg, Hive root,
                                                       const std::string& path, uint32_t access);

// The registry as a tree of keys in memory. Listing order is the order in
// which subkeys were made (as a hive written by setup lists them). Safe for
// use from several tasks.
class EmulatedRegistry : public Registry {
 public:
  EmulatedRegistry();
  ~EmulatedRegistry() override;

  uint32_t OpenKey(Hive root, const std::string& path, uint32_t access, RegKey* out) override;
  uint32_t EnumSubKeys(RegKey key, std::vector<std::string>* names) override;
  uint32_t QueryValue(RegKey key, const std::string& name, uint32_t* type,
                      std::vector<uint8_t>* data) override;
  uint32_t SetValue(RegKey key, const std::string& name, uint32_t type,
                    const std::vector<uint8_t>& data) override;
  uint32_t CloseKey(RegKey key) override;

  // Seeding; missing keys on the path are made.
  void CreateKey(Hive root, const std::string& path);
  void SetString(Hive root, const std::string& path, const std::string& name,
                 const std::string& value);
  void SetBinary(Hive root, const std::string& path, const std::string& name,
                 const std::vector<uint8_t>& value);
  void SetDword(Hive root, const std::string& path, const std::string& name, uint32_t value);
  // Removes a key with its subtree; a missing key does nothing.
  void DeleteKey(Hive root, const std::string& path);
  // Opening this key fails with kErrorAccessDenied.
  void Deny(Hive root, const std::string& path);
  // Writing a value of this key fails with code (kNoError stops it).
  void FailWrites(Hive root, const std::string& path, uint32_t code);
  void Clear();

  // Inspection: keys opened and not yet closed.
  int OpenKeys();

 private:
  struct Node;
  std::shared_ptr<Node> find(Hive root, const std::string& path);
  std::shared_ptr<Node> make(Hive root, const std::string& path);
  void setValue(Hive root, const std::string& path, const std::string& name, uint32_t type,
                std::vector<uint8_t> data);

  std::mutex mu_;  // guards everything below
  std::map<Hive, std::shared_ptr<Node>> roots_;
  // handle -> key and access; a deleted key stays alive, marked, while open
  std::map<RegKey, std::pair<std::shared_ptr<Node>, uint32_t>> open_;
  std::set<std::pair<Hive, std::string>> denied_;  // lower-cased paths
  std::map<std::shared_ptr<Node>, uint32_t> writeFaults_;
  RegKey next_ = 0x80;
};

Registry& SystemRegistry();
EmulatedRegistry& EmulatedHostRegistry();

}  // namespace win
