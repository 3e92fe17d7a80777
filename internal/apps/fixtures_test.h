// Test helpers of the apps tests: shortcut files built byte by byte, and an
// emulated machine over a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/apps/apps.h"

namespace jux::apps::testing {

// What a test shortcut holds.
struct Lnk {
  bool idList = false;     // an ID list to step over
  std::string ansiBase;    // LinkInfo's ANSI local base path
  std::string ansiSuffix;  // LinkInfo's ANSI common path suffix
  std::u16string uniBase;  // LinkInfo's Unicode local base path (header of 36 bytes)
  bool unicode = true;     // IsUnicode: string data in UTF-16
  std::string name;        // a description string, read past
  std::string relPath;
  std::string workingDir;     // read past
  std::string envAnsi;        // environment block, ANSI target
  std::u16string envUnicode;  // environment block, Unicode target
};

inline void put16(std::string& b, uint16_t v) {
  b.push_back(char(v & 0xFF));
  b.push_back(char(v >> 8));
}
inline void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(char((v >> (8 * i)) & 0xFF));
}
inline void set32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = char((v >> (8 * i)) & 0xFF);
}
inline std::string u16bytes(const std::u16string& s) {
  std::string b;
  for (char16_t c : s) put16(b, c);
  return b;
}

inline std::string BuildLnk(const Lnk& l) {
  bool hasInfo = !l.ansiBase.empty() || !l.uniBase.empty();
  uint32_t flags = 0;
  if (l.idList) flags |= 0x1;
  if (hasInfo) flags |= 0x2;
  if (!l.name.empty()) flags |= 0x4;
  if (!l.relPath.empty()) flags |= 0x8;
  if (!l.workingDir.empty()) flags |= 0x10;
  if (l.unicode) flags |= 0x80;
  std::string b;
  put32(b, 76);
  b.append(16, '\x01');  // class id
  put32(b, flags);
  b.resize(76, '\0');
  if (l.idList) {
    put16(b, 6);
    b.append("\x04\x00\xAA\xBB\x00\x00", 6);
  }
  if (hasInfo) {
    bool uni = !l.uniBase.empty();
    uint32_t header = uni ? 36 : 28;
    std::string info(header, '\0');
    set32(info, 4, header);
    set32(info, 8, 0x1);  // VolumeIDAndLocalBasePath
    set32(info, 12, uint32_t(info.size()));
    info += std::string("\x10\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00", 16);
    set32(info, 16, uint32_t(info.size()));
    info += l.ansiBase + '\0';
    set32(info, 24, uint32_t(info.size()));
    info += l.ansiSuffix + '\0';
    if (uni) {
      set32(info, 28, uint32_t(info.size()));
      info += u16bytes(l.uniBase) + std::string(2, '\0');
      set32(info, 32, uint32_t(info.size()));
      info += std::string(2, '\0');
    }
    set32(info, 0, uint32_t(info.size()));
    b += info;
  }
  auto str = [&](const std::string& s) {
    if (s.empty()) return;
    if (l.unicode) {
      std::u16string u = win::Utf16(s);
      put16(b, uint16_t(u.size()));
      b += u16bytes(u);
    } else {
      put16(b, uint16_t(s.size()));
      b += s;
    }
  };
  str(l.name);
  str(l.relPath);
  str(l.workingDir);
  // A console block to step over, then the environment block.
  put32(b, 12);
  put32(b, 0xA0000002);
  put32(b, 0);
  if (!l.envAnsi.empty() || !l.envUnicode.empty()) {
    std::string env(788, '\0');
    set32(env, 0, 788);
    set32(env, 4, 0xA0000001);
    env.replace(8, l.envAnsi.size(), l.envAnsi);
    std::string u = u16bytes(l.envUnicode);
    env.replace(268, u.size(), u);
    b += env;
  }
  put32(b, 0);  // terminal block
  return b;
}

// An emulated machine over a temporary folder of its own.
class Machine : public ::testing::Test {
 protected:
  Machine()
      : root_(std::filesystem::temp_directory_path() /
              ("jux-apps-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        fs(root_.string() + "/drives"),
        sys{fs, env, procs, icons} {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "drives" / "C");
  }
  ~Machine() override {
    std::filesystem::remove_all(root_);
    ResetCatalog();
  }

  // Writes a file at a Windows path.
  void put(const std::string& path, const std::string& data = "MZ") {
    std::filesystem::path host = fs.HostPath(path).value();
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << data;
  }
  std::string host(const std::string& path) { return fs.HostPath(path).value(); }

  std::filesystem::path root_;
  win::EmulatedFileSystem fs;
  win::EmulatedEnvironment env;
  win::EmulatedProcesses procs;
  win::EmulatedIcons icons;
  Sys sys;
};

}  // namespace jux::apps::testing
