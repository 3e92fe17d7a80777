// The proxy-engine transport: a started engine instance, dialled in process
// through the instance's own routing, without a local proxy hop.
#pragma once

#include <memory>
#include <mutex>

#include "internal/core/instance.h"
#include "internal/transport/transport.h"

namespace jux::transport {

// Owns the instance and closes it with the transport. Any task may dial or
// close; mu_ guards only done_, and is never held while the engine works.
class EngineTransport final : public Transport {
 public:
  explicit EngineTransport(std::unique_ptr<core::Instance> inst) : inst_(std::move(inst)) {}
  ~EngineTransport() override { (void)Close(); }

  base::Status Close() override;
  base::Result<netio::ConnPtr> Dial(const base::Context& ctx, std::string_view network,
                                    std::string_view address) override;
  std::string Kind() const override { return "proxy"; }

  int64_t SocksPort() const { return inst_->SocksPort(); }
  core::Instance& Instance() { return *inst_; }

 private:
  const std::unique_ptr<core::Instance> inst_;
  std::mutex mu_;  // guards done_
  bool done_ = false;
};

// What the engine transport's Dial returns: every operation goes to the
// engine's connection; CloseWrite ends the upload where the connection can,
// and is a quiet no-op where it cannot.
class halfCloseConn final : public netio::Conn {
 public:
  explicit halfCloseConn(netio::ConnPtr c) : c_(std::move(c)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override { return c_->Write(buf); }
  base::Status Close() override { return c_->Close(); }
  base::Status CloseWrite() override;
  base::Status SetReadDeadline(base::Time t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::Time t) override { return c_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return c_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  netio::ConnPtr c_;
};

}  // namespace jux::transport
