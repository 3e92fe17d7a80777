// The emulated host the repair tests run on, emptied before and after each
// test: IP Helper's interfaces and routes, the registry, the services, the
// child programs' own state, the filtering platform and the DNS client.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/win/child_programs.h"
#include "lib/win/dns_client.h"
#include "lib/win/fwp.h"
#include "lib/win/iphelper_routes.h"
#include "lib/win/registry.h"
#include "lib/win/service_manager.h"

namespace jux::netrepair {

class EmulatedHost : public ::testing::Test {
 protected:
  static constexpr char kPowerShell[] =
      "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  static constexpr char kNetsh[] = "C:\\Windows\\System32\\netsh.exe";
  static constexpr char kEncoding[] = "[Console]::OutputEncoding=[Text.Encoding]::UTF8; ";

  // The services' database lives in the host folder: one of the test's own.
  void SetUp() override {
    char tmpl[] = "/tmp/jux-repair-host-XXXXXX";
    hostDir_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("JUX_WIN_HOST");
    oldHost_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("JUX_WIN_HOST", hostDir_.c_str(), 1);
    clear();
  }
  void TearDown() override {
    clear();
    std::filesystem::remove_all(hostDir_);
    if (oldHost_) {
      ::setenv("JUX_WIN_HOST", oldHost_->c_str(), 1);
    } else {
      ::unsetenv("JUX_WIN_HOST");
    }
  }

  // The script of every PowerShell run so far, without the encoding line.
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const auto& run : programs.Runs()) {
      if (run.program != kPowerShell || run.args.size() != 4) continue;
      std::string s = run.args[3];
      if (s.starts_with(kEncoding)) s.erase(0, std::string_view(kEncoding).size());
      out.push_back(s);
    }
    return out;
  }

  win::EmulatedIpHelperRoutes& ipHelper = win::EmulatedHostIpHelperRoutes();
  win::EmulatedRegistry& registry = win::EmulatedHostRegistry();
  win::EmulatedServiceManager& services = win::EmulatedHostServiceManager();
  win::EmulatedChildPrograms& programs = win::EmulatedHostChildPrograms();
  win::EmulatedFilteringPlatform& fwp = win::EmulatedHostFilteringPlatform();
  win::EmulatedDnsClient& dns = win::EmulatedHostDnsClient();

 private:
  std::string hostDir_;
  std::optional<std::string> oldHost_;
  void clear() {
    ipHelper.Clear();
    registry.Clear();
    services.Clear();
    programs.Clear();
    fwp.Clear();
    dns.Clear();
  }
};

}  // namespace jux::netrepair
