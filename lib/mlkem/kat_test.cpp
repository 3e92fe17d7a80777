// Known answers from an independent implementation (testdata/gen.mjs, run
// with @noble/post-quantum): our keys, ciphertexts and secrets must match
// byte for byte, including the implicit-rejection secret of a damaged
// ciphertext and the refusal of keys that fail the modulus and hash checks.
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/testing/source_dir.h"
#include "lib/mlkem/mlkem.h"

namespace mlkem {
namespace {

using Record = std::map<std::string, std::string>;
using Bytes = std::vector<uint8_t>;

// Reads "name = value" lines into records. A "count" line opens a new record and later lines fill
// it; anything before the first "count" is dropped. A file that can't be opened gives an empty
// list, which the test's size check reports.
std::vector<Record> loadRecords() {
  std::ifstream in(std::string(JUX_SOURCE_DIR) + "/lib/mlkem/testdata/kat.txt");
  std::vector<Record> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    if (key == "count") out.emplace_back();
    // The 3 skips the separator: "count = 7" is stored as "count" with the value "7".
    if (!out.empty()) out.back()[key] = line.substr(eq + 3);
  }
  return out;
}

// Takes two digits at a time and drops an odd last one; std::stoi throws when a pair doesn't start
// with a hex digit.
Bytes hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A wrong length fails the test but does not stop it, so the copy is bounded by the shorter size
// and the remaining bytes stay zero.
Seed seed(const std::string& s) {
  Bytes b = hex(s);
  Seed out{};
  EXPECT_EQ(b.size(), out.size());
  std::copy_n(b.begin(), std::min(b.size(), out.size()), out.begin());
  return out;
}

// Brings arrays and spans to one type so that EXPECT_EQ can compare them with decoded hex.
template <typename C>
Bytes bytes(const C& c) {
  return Bytes(c.begin(), c.end());
}

TEST(MlkemKat, MatchesReferenceImplementation) {
  std::vector<Record> records = loadRecords();
  ASSERT_GE(records.size(), 10u) << "testdata/kat.txt missing or truncated";
  // Not const, because operator[] on a map inserts an empty string for a missing field; that then
  // decodes to no bytes and fails the comparison.
  for (Record& r : records) {
    SCOPED_TRACE("count = " + r["count"]);
    auto key = GenerateKeyInternal(seed(r["d"]), seed(r["z"]));
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(bytes(key->EncapsulationKey()), hex(r["ek"]));
    EXPECT_EQ(bytes(key->Bytes()), hex(r["dk"]));

    auto enc = EncapsulateInternal(hex(r["ek"]), seed(r["m"]));
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_EQ(bytes(enc->ciphertext), hex(r["ct"]));
    EXPECT_EQ(bytes(enc->shared_secret), hex(r["ss"]));

    // Decapsulate the reference's own ciphertexts with the reference's key.
    auto dk = DecapsulationKey::Parse(hex(r["dk"]));
    ASSERT_TRUE(dk) << dk.error().Message();
    auto ss = Decapsulate(*dk, hex(r["ct"]));
    ASSERT_TRUE(ss) << ss.error().Message();
    EXPECT_EQ(bytes(*ss), hex(r["ss"]));
    // A damaged ciphertext of the right length is not an error: the call succeeds and returns a
    // different secret, which the record also fixes.
    auto bad = Decapsulate(*dk, hex(r["ct_bad"]));
    ASSERT_TRUE(bad) << bad.error().Message();
    EXPECT_EQ(bytes(*bad), hex(r["ss_bad"]));
    EXPECT_NE(*bad, *ss);

    auto refused = EncapsulateInternal(hex(r["ek_bad"]), seed(r["m"]));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrEncapsulationKey)) << refused.error().Message();
    auto tampered = DecapsulationKey::Parse(hex(r["dk_bad"]));
    ASSERT_FALSE(tampered);
    EXPECT_TRUE(base::Is(tampered.error(), ErrDecapsulationKey)) << tampered.error().Message();
  }
}

}  // namespace
}  // namespace mlkem
