/*
 * Opens a Wintun adapter and moves packets between its session and the caller. openDevice hands
 * out a device only once both adapter and session exist. Incoming packets come through Receive, to
 * be held in place until Release or copied out by read; outgoing ones are copied by Write into a
 * slot of the send ring. Stop ends the session so that blocked calls return, and Close, run after
 * they have, closes the adapter too.
 */
#include "internal/tun/device.h"

#include <cstring>

#include "internal/tun/tun.h"
#include "lib/base/log.h"

namespace jux::tun {

const base::Error ErrAdapterClosed = base::Errorf("tun: адаптер Wintun закрыт");

namespace {

std::atomic<bool> afterCrash{false};

base::Error winError(uint32_t code) { return base::Errorf("ошибка Windows {}", code); }

}  // namespace

void MarkAfterCrash() { afterCrash = true; }

base::Result<std::unique_ptr<device>> openDevice(win::Wintun& w, const std::string& name) {
  // Taken and cleared in one step, so a crash mark affects one open only.
  bool crashed = afterCrash.exchange(false);
  static const win::Guid fixed = *win::ParseGuid(kAdapterGUID);
  std::string type(kTunnelType);
  auto adapter = w.CreateAdapter(name, type, crashed ? nullptr : &fixed);
  if (!adapter) {
    // Kept because the later attempts overwrite adapter, while the log line and the final error
    // both report this first cause.
    uint32_t first = adapter.error();
    adapter = w.OpenAdapter(name);
    if (!adapter) {
      adapter = w.CreateAdapter(name, type, nullptr);
      if (!adapter) {
        return std::unexpected(
            base::Errorf("tun: адаптер Wintun (нужны права администратора и wintun.dll рядом с "
                         "juxd.exe)")
                .Wrap(winError(first)));
      }
      base::Logf("tun: адаптер с постоянным GUID занят ({}) — создан с новым",
                 winError(first).Message());
    }
  }
  auto session = (*adapter)->StartSession(kRingCapacity);
  if (!session) {
    (*adapter)->Close();
    return std::unexpected(base::Errorf("tun: сессия Wintun").Wrap(winError(session.error())));
  }
  auto d = std::unique_ptr<device>(new device());
  d->luid_ = (*adapter)->GetLUID();
  d->adapter_ = std::move(*adapter);
  d->session_ = std::move(*session);
  d->name_ = name;
  // Marked last, so an open that fails at any step above leaves the name unmarked.
  markOurs(name, true);
  return d;
}

device::~device() { (void)Close(); }

base::Result<size_t> device::read(std::span<uint8_t> buf, bool wait, bool* checksummed) {
  ASSIGN_OR_RETURN(auto p, Receive(wait, checksummed));
  size_t n = std::min(p.size(), buf.size());
  // What was vouched for is the whole packet, not a part of it: 6 bytes read into a 4-byte buffer
  // give n = 4 and a checksummed of false.
  if (checksummed && n < p.size()) *checksummed = false;
  if (n > 0) std::memcpy(buf.data(), p.data(), n);
  if (!p.empty()) Release(p);
  return n;
}

base::Result<std::span<const uint8_t>> device::Receive(bool wait, bool* checksummed) {
  while (!closed_) {
    auto p = session_->ReceivePacket();
    if (p) {
      if (checksummed) *checksummed = session_->ReceivedChecksumVouched();
      // Callers take an empty span for nothing received and do not release it, so an empty packet
      // is released here.
      if (p->empty()) session_->ReleaseReceivePacket(*p);
      return *p;
    }
    switch (p.error()) {
      case win::kErrorNoMoreItems: {
        if (!wait) return std::span<const uint8_t>();
        uint32_t w = session_->WaitReadEvent(500);
        if (w == win::kWaitTimeout) return std::span<const uint8_t>();
        if (w != win::kWaitObject0) return std::unexpected(winError(w));
        continue;
      }
      case win::kErrorHandleEof:
        return std::unexpected(ErrAdapterClosed);
      default:
        return std::unexpected(base::Errorf("tun: приём Wintun").Wrap(winError(p.error())));
    }
  }
  return std::unexpected(ErrAdapterClosed);
}

base::Result<size_t> device::Write(std::span<const uint8_t> packet, uint16_t gso_size) {
  if (closed_) return std::unexpected(ErrAdapterClosed);
  auto slot = session_->AllocateSendPacket(static_cast<uint32_t>(packet.size()));
  if (!slot) {
    if (slot.error() == win::kErrorBufferOverflow) return size_t{0};
    if (slot.error() == win::kErrorHandleEof) return std::unexpected(ErrAdapterClosed);
    return std::unexpected(base::Errorf("tun: отправка Wintun").Wrap(winError(slot.error())));
  }
  std::memcpy(slot->data(), packet.data(), packet.size());
  if (gso_size > 0) {
    session_->SendSegment(*slot, gso_size);
  } else {
    session_->SendPacket(*slot);
  }
  return packet.size();
}

// Leaves closed_ unset, so that a later Close still does its full work; reads and writes learn of
// the end from the session's end-of-file error.
void device::Stop() { session_->End(); }

base::Status device::Close() {
  // Only the first call gets past this line, so the destructor may follow an explicit Close.
  if (closed_.exchange(true)) return base::Ok();
  markOurs(name_, false);
  session_->End();
  uint32_t rc = adapter_->Close();
  if (rc != win::kNoError) return base::Fail(winError(rc));
  return base::Ok();
}

}  // namespace jux::tun
