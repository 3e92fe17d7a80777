/*
 * Turns a profile into a running engine: the document from BuildConfig is loaded, an engine is
 * built from it and started, and only then does an Instance take it over. If a step fails, the
 * caller gets its error and no Instance. mu_ guards closed_, so the engine is closed once.
 */
#include "internal/core/instance.h"

#include "lib/proxy/config.h"

namespace jux::core {

base::Result<std::unique_ptr<Instance>> Start(const Profile& p, EngineOptions opts,
                                              proxy::InstanceOptions engineOpts) {
  if (opts.LogLevel.empty()) opts.LogLevel = "warning";
  ASSIGN_OR_RETURN(std::string doc, BuildConfig(p, opts));
  auto cfg = proxy::LoadConfig(doc);
  if (!cfg) return base::Fail(base::Errorf("core: ядро не приняло конфиг").Wrap(cfg.error()));
  auto engine = proxy::Instance::New(*cfg, engineOpts);
  if (!engine) return base::Fail(base::Errorf("core: не создать ядро").Wrap(engine.error()));
  if (auto s = (*engine)->Start(); !s) {
    // A failed start leaves nothing running; release what New built.
    (void)(*engine)->Close();
    return base::Fail(base::Errorf("core: ядро не запустилось").Wrap(s.error()));
  }
  return std::unique_ptr<Instance>(new Instance(std::move(*engine), p, opts.SocksPort));
}

Instance::~Instance() { (void)Close(); }

base::Status Instance::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return base::Ok();
  // Set before the engine closes: if that fails, later calls, the destructor's included, return Ok
  // without trying again.
  closed_ = true;
  return engine_->Close();
}

proxy::Instance* Instance::EngineInstance() {
  std::lock_guard lk(mu_);
  return closed_ ? nullptr : engine_.get();
}

}  // namespace jux::core
