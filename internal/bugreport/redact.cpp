#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/bugreport/bugreport.h"

namespace jux::bugreport {

// What lib/proxy writes before a destination: the accepted-connection line
// ("accepted tcp:host:port"), its resolver's failures ("lookup "name": ...")
// and the per-server DNS line ("DNS 1.1.1.1 for name: ...").
const std::vector<std::string> kDestinationPhrases = {"accepted", "lookup", R"(DNS \S+ for)"};

namespace {

struct Rule {
  std::unique_ptr<RE2> re;
  std::string repl;  // RE2's form: \1, \2
};

std::string destinationPattern() {
  std::string alt;
  for (const auto& p : kDestinationPhrases) alt += (alt.empty() ? "" : "|") + p;
  return "(?i)(" + alt + R"():?\s*\[?[^\s\]]+\]?)";
}

// "${1}" to "${9}" in RE2's spelling.
std::string re2Replacement(std::string s) {
  for (char g = '1'; g <= '9'; g++) {
    std::string from = std::string("${") + g + "}";
    for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i))
      s.replace(i, from.size(), std::string("\\") + g);
  }
  return s;
}

// A secret's value after its name: groups 2 to 4 hold the opening quote of
// a quoted one. An unquoted one also ends at the characters of stop.
std::string secretValue(std::string_view stop) {
  std::string plain = fmt::format(R"re((?:[^\s"{0}]|"+[^\s"{0},;)\]}}])+)re", stop);
  return R"re((?:(")(?:[^"\\]|\\.)*|(')(?:[^'\\]|\\.)*|(`)[^`]*|(?:(?:bearer|basic|digest|negotiate)\s+)?)re" +
         plain + ")";
}

std::vector<Rule> compile() {
  const std::pair<std::string, std::string> src[] = {
      {R"re(([a-z0-9]+://)[^@/\s]+@)re", "${1}***@"},
      {R"re((?i)\b(ss|ssr|vmess)://[A-Za-z0-9+/=_-]{16,})re", "${1}://***"},
      {R"re((/sub/)[^/\s?#"']+)re", "${1}***"},
      {R"re((?i)\b(uuid|id)=[^&\s"]+)re", "${1}=***"},
      // A secret's whole value goes: a quoted one (", ' or `) up to its
      // closing quote, blanks included; an unquoted one up to white space,
      // commas and quotes inside it included, with the scheme word of an
      // authorization before it. A quote followed by white space or by
      // ",;)]}" closes a string the secret stood in, and stays.
      {R"re((?i)\b(pbk|sid|obfs-password|password|pinsha256|pcs|auth|token|secret|key|code|c|otp)=)re" +
           secretValue("&"),
       "${1}=${2}${3}${4}***"},
      {R"re((?i)("?(?:x-app-token|x-jux-token|authorization|app_token|token|secret|password|private_?key|preshared_?key)"?\s*[:=]\s*))re" +
           secretValue(""),
       "${1}${2}${3}${4}***"},
      {R"re((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)re", "<uuid>"},
      {R"re(\b[A-Za-z0-9+/]{42,43}=)re", "<key>"},
      {R"re((?i)\b[0-9a-f]{32,}\b)re", "<hex>"},
      {R"re(\b(tcp|udp):[^\s:>\]]+:\d+)re", "${1}:<адрес>"},
      {destinationPattern(), "${1}: <адрес>"},
      {R"re(\b[A-Za-z0-9._%+-]+@([A-Za-z0-9.-]+\.[A-Za-z]{2,})\b)re", "***@${1}"},
      {R"re(\b(?:[a-z]{3,8}\s+){11}[a-z]{3,8}\b)re", "<ключ из 12 слов>"},
      {R"re((/Users/|/home/)[^/\s"']+)re", "${1}<имя>"},
      {R"re((?i)([A-Z]:\\{1,2}Users\\{1,2})[^\\\s"']+)re", "${1}<имя>"},
      {R"re(([+\-−](?:[^\s()]+\s){0,3})([1-9]\d{0,2}\.\d{1,3}\.\d{1,3})\.\d{1,3}\b)re",
       "${1}${2}.x"},
      {R"re((?i)\b([23][0-9a-f]{3}:[0-9a-f]{1,4}:[0-9a-f]{1,4}):[0-9a-f:]*[0-9a-f])re", "${1}:…"},
      {R"re(\b[A-Za-z0-9_-]{22}\b)re", "<id>"},
      {R"re((^|\s)игра [^:]+:)re", "${1}игра <игра>:"},
  };
  std::vector<Rule> out;
  RE2::Options opt;  // UTF-8, leftmost-first
  opt.set_log_errors(false);
  for (const auto& [pat, repl] : src) {
    auto re = std::make_unique<RE2>(pat, opt);
    // The table is fixed: a pattern that does not compile is a build fault.
    if (!re->ok()) std::abort();
    out.push_back({std::move(re), re2Replacement(repl)});
  }
  return out;
}

const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = compile();
  return r;
}

}  // namespace

std::string Sanitize(std::string_view line) {
  std::string s(line);
  for (const auto& r : rules()) RE2::GlobalReplace(&s, *r.re, r.repl);
  return s;
}

std::vector<std::string> SanitizeLines(const std::vector<std::string>& lines, int max) {
  size_t from = 0;
  if (max > 0 && size_t(max) < lines.size()) from = lines.size() - size_t(max);
  std::vector<std::string> out;
  out.reserve(lines.size() - from);
  for (size_t i = from; i < lines.size(); i++) out.push_back(Sanitize(lines[i]));
  return out;
}

std::vector<std::string> CrashLines(std::string_view text, int max) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    if (max > 0 && out.size() == size_t(max)) break;
    size_t nl = text.find('\n', start);
    out.push_back(Sanitize(text.substr(start, nl == std::string_view::npos ? nl : nl - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace jux::bugreport
