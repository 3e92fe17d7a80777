// Texts as QR symbols, written as rows of "0" and "1" for a user interface
// to draw.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"

namespace jux::qrcode {

// A QR symbol without its quiet zone: Size modules per side (17 plus 4 times
// the version), Rows top to bottom, each of Size characters, "1" for a dark
// module and "0" for a light one, left to right.
struct Matrix {
  int Size = 0;
  std::vector<std::string> Rows;
  template <class F>
  void Fields(F& f) {
    f.Record("Matrix").Put("size", Size).Put("rows", Rows);
  }
};

// The text as one segment at error-correction level M in the smallest
// version that holds it: numeric when it is all digits, alphanumeric when it
// fits that set, else bytes. Too long for version 40 fails.
base::Result<Matrix> Encode(std::string_view text);

}  // namespace jux::qrcode
