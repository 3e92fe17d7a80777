/*
 * Keeps a registry in memory as one tree of shared nodes per hive, and turns raw value bytes into
 * strings and errors for callers. OpenKey resolves a path once and stores the node with the
 * requested access under a new handle; later calls go by handle and check that access and the
 * node's deleted mark. Seeding goes by path instead and needs no access right. One mutex guards
 * the state of a registry; find and make do not lock, so their callers must hold it.
 */
#include "lib/win/registry.h"

#include "lib/base/text.h"
#include "lib/win/processes.h"

namespace win {

struct EmulatedRegistry::Node {
  struct Value {
    uint32_t type = kRegSz;
    std::vector<uint8_t> data;
  };
  std::string name;
  // Set when the key leaves the tree; the node itself lives on while open_ or writeFaults_ still
  // points to it.
  bool deleted = false;
  std::vector<std::shared_ptr<Node>> children;  // in order of making
  std::vector<std::pair<std::string, Value>> values;

  // Searches the direct children in order, ignoring ASCII case, and gives null when none matches.
  // make relies on this to avoid siblings whose names differ just in case.
  std::shared_ptr<Node> child(std::string_view n) const {
    for (const auto& c : children) {
      if (base::EqualFoldASCII(c->name, n)) return c;
    }
    return nullptr;
  }
};

namespace {

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> out;
  for (auto& part : base::Split(path, "\\")) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::string lowerPath(const std::string& path) {
  return base::ToLowerASCII(base::Join(splitPath(path), "\\"));
}

// Low byte first, then two zero bytes as the terminator: "A" gives 41 00 00 00, and an empty
// string gives 00 00.
std::vector<uint8_t> utf16Bytes(const std::string& s) {
  std::u16string w = Utf16(s);
  std::vector<uint8_t> out;
  out.reserve((w.size() + 1) * 2);
  for (char16_t c : w) {
    out.push_back(uint8_t(c & 0xff));
    out.push_back(uint8_t(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

}  // namespace

EmulatedRegistry::EmulatedRegistry() { Clear(); }
EmulatedRegistry::~EmulatedRegistry() = default;

// Makes the three roots, which find and make dereference without a check; the constructor calls it
// for that reason. Open handles stay in open_ and still have to be closed, but their nodes are
// marked, so using them gives kErrorKeyDeleted. next_ is not reset, which keeps an old handle from
// naming a new key.
void EmulatedRegistry::Clear() {
  std::lock_guard lock(mu_);
  roots_.clear();
  for (Hive h : {Hive::kLocalMachine, Hive::kUsers, Hive::kCurrentUser}) {
    roots_[h] = std::make_shared<Node>();
  }
  denied_.clear();
  writeFaults_.clear();
  for (auto& [h, entry] : open_) entry.first->deleted = true;
}

std::shared_ptr<EmulatedRegistry::Node> EmulatedRegistry::find(Hive root, const std::string& path) {
  std::shared_ptr<Node> n = roots_[root];
  for (const auto& part : splitPath(path)) {
    n = n->child(part);
    if (!n) return nullptr;
  }
  return n;
}

std::shared_ptr<EmulatedRegistry::Node> EmulatedRegistry::make(Hive root, const std::string& path) {
  std::shared_ptr<Node> n = roots_[root];
  for (const auto& part : splitPath(path)) {
    auto c = n->child(part);
    if (!c) {
      c = std::make_shared<Node>();
      c->name = part;
      n->children.push_back(c);
    }
    n = c;
  }
  return n;
}

uint32_t EmulatedRegistry::OpenKey(Hive root, const std::string& path, uint32_t access,
                                   RegKey* out) {
  std::lock_guard lock(mu_);
  if (out == nullptr) return kErrorInvalidParameter;
  *out = kInvalidRegKey;
  // Checked before the lookup, so a denied path that does not exist also gives kErrorAccessDenied.
  // The denial covers this exact path; keys below it still open.
  if (denied_.count({root, lowerPath(path)})) return kErrorAccessDenied;
  auto n = find(root, path);
  if (!n) return kErrorFileNotFound;
  RegKey h = next_;
  next_ += 4;
  // The shared pointer keeps the node alive after DeleteKey, and the access stored here is what
  // later calls are tested against.
  open_[h] = {n, access};
  *out = h;
  return kNoError;
}

uint32_t EmulatedRegistry::EnumSubKeys(RegKey key, std::vector<std::string>* names) {
  std::lock_guard lock(mu_);
  auto it = open_.find(key);
  if (it == open_.end() || names == nullptr) return kErrorInvalidParameter;
  // kKeyRead (0x20019) contains the 0x0008 bit, so a key opened with it passes.
  if ((it->second.second & kKeyEnumerateSubKeys) == 0) return kErrorAccessDenied;
  if (it->second.first->deleted) return kErrorKeyDeleted;
  names->clear();
  for (const auto& c : it->second.first->children) names->push_back(c->name);
  return kNoError;
}

uint32_t EmulatedRegistry::QueryValue(RegKey key, const std::string& name, uint32_t* type,
                                      std::vector<uint8_t>* data) {
  std::lock_guard lock(mu_);
  auto it = open_.find(key);
  if (it == open_.end()) return kErrorInvalidParameter;
  if ((it->second.second & kKeyQueryValue) == 0) return kErrorAccessDenied;
  const Node& n = *it->second.first;
  if (n.deleted) return kErrorKeyDeleted;
  for (const auto& [vname, v] : n.values) {
    if (!base::EqualFoldASCII(vname, name)) continue;
    // Either output may be null when the caller wants just the other, or only to know whether the
    // value exists.
    if (type) *type = v.type;
    if (data) *data = v.data;
    return kNoError;
  }
  return kErrorFileNotFound;
}

uint32_t EmulatedRegistry::SetValue(RegKey key, const std::string& name, uint32_t type,
                                    const std::vector<uint8_t>& data) {
  std::lock_guard lock(mu_);
  auto it = open_.find(key);
  if (it == open_.end()) return kErrorInvalidParameter;
  if ((it->second.second & kKeySetValue) == 0) return kErrorAccessDenied;
  Node& n = *it->second.first;
  if (n.deleted) return kErrorKeyDeleted;
  // Faults belong to a node and come after the deleted check: a deleted key reports
  // kErrorKeyDeleted even with a fault set, and a key made again at the same path starts without
  // one.
  if (auto f = writeFaults_.find(it->second.first); f != writeFaults_.end()) return f->second;
  for (auto& [vname, v] : n.values) {
    if (base::EqualFoldASCII(vname, name)) {
      // Type and data are both replaced, while the name keeps the case it was first made with and
      // its place in the list.
      v = {type, data};
      return kNoError;
    }
  }
  n.values.push_back({name, {type, data}});
  return kNoError;
}

uint32_t EmulatedRegistry::CloseKey(RegKey key) {
  std::lock_guard lock(mu_);
  // A second close of the same handle finds nothing to erase and gets the error.
  return open_.erase(key) == 1 ? kNoError : kErrorInvalidParameter;
}

void EmulatedRegistry::CreateKey(Hive root, const std::string& path) {
  std::lock_guard lock(mu_);
  make(root, path);
}

void EmulatedRegistry::setValue(Hive root, const std::string& path, const std::string& name,
                                uint32_t type, std::vector<uint8_t> data) {
  std::lock_guard lock(mu_);
  auto n = make(root, path);
  for (auto& [vname, v] : n->values) {
    if (base::EqualFoldASCII(vname, name)) {
      v = {type, std::move(data)};
      return;
    }
  }
  n->values.push_back({name, {type, std::move(data)}});
}

void EmulatedRegistry::SetString(Hive root, const std::string& path, const std::string& name,
                                 const std::string& value) {
  setValue(root, path, name, kRegSz, utf16Bytes(value));
}

void EmulatedRegistry::SetBinary(Hive root, const std::string& path, const std::string& name,
                                 const std::vector<uint8_t>& value) {
  setValue(root, path, name, kRegBinary, value);
}

void EmulatedRegistry::SetDword(Hive root, const std::string& path, const std::string& name,
                                uint32_t value) {
  // Little-endian: 22631 is 0x5867 and is stored as 67 58 00 00.
  setValue(root, path, name, kRegDword,
           {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
}

void EmulatedRegistry::DeleteKey(Hive root, const std::string& path) {
  std::lock_guard lock(mu_);
  auto parts = splitPath(path);
  // An empty path names the root of the hive, which has no parent to remove it from and stays.
  if (parts.empty()) return;
  std::string last = parts.back();
  parts.pop_back();
  auto parent = find(root, base::Join(parts, "\\"));
  if (!parent) return;
  auto& kids = parent->children;
  for (auto it = kids.begin(); it != kids.end(); ++it) {
    if (base::EqualFoldASCII((*it)->name, last)) {
      // Marks the whole subtree, not just its top, because a handle checks the mark of its own
      // node and never looks at the parents.
      std::vector<std::shared_ptr<Node>> stack{*it};
      while (!stack.empty()) {  // open handles below see the key as deleted
        auto n = stack.back();
        stack.pop_back();
        n->deleted = true;
        stack.insert(stack.end(), n->children.begin(), n->children.end());
      }
      kids.erase(it);
      return;
    }
  }
}

void EmulatedRegistry::Deny(Hive root, const std::string& path) {
  std::lock_guard lock(mu_);
  denied_.insert({root, lowerPath(path)});
}

void EmulatedRegistry::FailWrites(Hive root, const std::string& path, uint32_t code) {
  std::lock_guard lock(mu_);
  // A fault needs a node to hang on, so a missing key is made. Seeding through setValue does not
  // look at faults and still works.
  auto n = make(root, path);
  if (code == kNoError) {
    writeFaults_.erase(n);
  } else {
    writeFaults_[n] = code;
  }
}

int EmulatedRegistry::OpenKeys() {
  std::lock_guard lock(mu_);
  return int(open_.size());
}

base::Result<std::vector<uint8_t>> BinaryValue(Registry& reg, RegKey key, const std::string& name) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (uint32_t code = reg.QueryValue(key, name, &type, &data); code != kNoError) {
    return base::Fail(base::Errorf("registry: value {}: error {}", name, code));
  }
  return data;
}

base::Result<std::string> StringValue(Registry& reg, RegKey key, const std::string& name) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (uint32_t code = reg.QueryValue(key, name, &type, &data); code != kNoError) {
    return base::Fail(base::Errorf("registry: value {}: error {}", name, code));
  }
  if (type != kRegSz) {
    return base::Fail(base::Errorf("registry: value {}: type {} is not a string", name, type));
  }
  std::u16string w;
  // Reads two bytes at a time, low byte first: 21 04 gives U+0421. An odd last byte is left out,
  // and data without a terminator is read to its end.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = char16_t(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    w.push_back(c);
  }
  return Utf8(w);
}

base::Status SetDwordValue(Registry& reg, RegKey key, const std::string& name, uint32_t value) {
  std::vector<uint8_t> data{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                            uint8_t(value >> 24)};
  if (uint32_t code = reg.SetValue(key, name, kRegDword, data); code != kNoError) {
    // Wrapping the code lets the caller get it back with CodeOf instead of parsing the text.
    return base::Fail(base::Errorf("registry: set {}", name).Wrap(Error(code)));
  }
  return base::Ok();
}

base::Result<std::unique_ptr<ScopedKey>> OpenScopedKey(Registry& reg, Hive root,
                                                       const std::string& path, uint32_t access) {
  RegKey k = kInvalidRegKey;
  if (uint32_t code = reg.OpenKey(root, path, access, &k); code != kNoError) {
    return base::Fail(base::Errorf("registry: open {}: error {}", path, code));
  }
  // ScopedKey closes the handle through a pointer to reg, so reg must outlive it.
  return std::make_unique<ScopedKey>(reg, k);
}

EmulatedRegistry& EmulatedHostRegistry() {
  static EmulatedRegistry* reg = new EmulatedRegistry();  // lives for the whole process
  return *reg;
}

// The same object as EmulatedHostRegistry, so keys seeded there are what users of this function
// see.
Registry& SystemRegistry() { return EmulatedHostRegistry(); }

}  // namespace win
