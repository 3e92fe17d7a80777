// The few parts of a DNS message (RFC 1035, section 4) that the table learns
// from: the header's response flag, the questions and the answer records.
// The authority and additional sections are never read, so damage there does
// not hide the answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace jux::split {

struct dnsRecord {
  std::string name;  // owner, as text ("a.example.")
  uint16_t type = 0;
  uint32_t ttl = 0;
  std::vector<uint8_t> rdata;
  std::string target;  // CNAME target, when type is CNAME
};

struct dnsAnswers {
  bool response = false;
  std::vector<std::string> questions;  // names
  std::vector<dnsRecord> answers;
};

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeAAAA = 28;

// Stages of decoding, so that a caller can stop where a step fails.
enum class dnsStage { kHeader, kQuestions, kAnswers, kDone };

// Decodes as far as it can; the stage says which step failed (kDone: all).
dnsStage parseDNSAnswers(std::span<const uint8_t> msg, dnsAnswers& out);

}  // namespace jux::split
