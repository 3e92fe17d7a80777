#include "internal/qrcode/qrcode.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

namespace jux::qrcode {

namespace {

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool alphanumeric(std::string_view s) {
  static constexpr std::string_view kSet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  return s.find_first_not_of(kSet) == std::string_view::npos;
}

QRencodeMode modeOf(std::string_view s) {
  if (allDigits(s)) return QR_MODE_NUM;
  if (alphanumeric(s)) return QR_MODE_AN;
  return QR_MODE_8;
}

base::Error encoderError(int err) {
  if (err == ERANGE) return base::Error::New("qrcode: текст не помещается в QR-код");
  return base::FromErrno(err, "qrcode");
}

}  // namespace

base::Result<Matrix> Encode(std::string_view text) {
  // One segment of one mode, so that the version follows from that mode's
  // capacity alone; the library's string encoder would split the text into
  // mixed segments and may land on another version.
  std::unique_ptr<QRinput, decltype(&QRinput_free)> in(QRinput_new2(0, QR_ECLEVEL_M),
                                                       &QRinput_free);
  if (!in) return base::Fail(encoderError(errno));
  // An empty text is a symbol without data (the library refuses an empty
  // segment).
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  if (!text.empty() && QRinput_append(in.get(), modeOf(text), int(text.size()), data) != 0)
    return base::Fail(encoderError(errno));
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeInput(in.get()), &QRcode_free);
  if (!code) return base::Fail(encoderError(errno));
  Matrix m;
  m.Size = code->width;
  m.Rows.reserve(size_t(m.Size));
  for (int y = 0; y < m.Size; y++) {
    std::string row(size_t(m.Size), '0');
    // The lowest bit of each module is dark; the others say what it is.
    for (int x = 0; x < m.Size; x++)
      if (code->data[size_t(y) * size_t(m.Size) + size_t(x)] & 1) row[size_t(x)] = '1';
    m.Rows.push_back(std::move(row));
  }
  return m;
}

}  // namespace jux::qrcode
