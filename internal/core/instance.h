// A running proxy engine for one profile: the document BuildConfig writes,
// loaded, checked and started in-process. The proxy-engine transport holds
// one and dials through it; the control tool starts one for its local runs
// and reaches it through the SOCKS inbound. One profile and one set of
// options per instance: anything else needs a new one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/core/document.h"
#include "internal/core/profile.h"
#include "lib/base/error.h"
#include "lib/proxy/proxy.h"

namespace jux::core {

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Stops the engine and ends every connection it opened. May come from any
  // task, any number of times; only the first does anything.
  base::Status Close();

  Profile profile() const { return profile_; }
  // The local SOCKS port of the document; 0 when it has no inbound.
  int64_t SocksPort() const { return socks_; }
  // The running engine; null after Close. Callers that may race with Close
  // keep their own closed flag.
  proxy::Instance* EngineInstance();

 private:
  friend base::Result<std::unique_ptr<Instance>> Start(const Profile& p, EngineOptions opts,
                                                       proxy::InstanceOptions engineOpts);
  Instance(std::unique_ptr<proxy::Instance> engine, Profile p, int64_t socks)
      : engine_(std::move(engine)), profile_(std::move(p)), socks_(socks) {}

  // The engine object lives as long as this instance, so that a dial that
  // fetched it just before Close fails in the engine instead of touching
  // freed memory.
  const std::unique_ptr<proxy::Instance> engine_;
  std::mutex mu_;  // guards closed_
  bool closed_ = false;
  const Profile profile_;
  const int64_t socks_;
};

// Builds the profile's document, has the engine load it and starts an
// instance. On failure nothing is left running. engineOpts carries the
// engine's clock (tests).
base::Result<std::unique_ptr<Instance>> Start(const Profile& p, EngineOptions opts,
                                              proxy::InstanceOptions engineOpts = {});

}  // namespace jux::core
