/*
 * Parses, encodes and converts JSON over nlohmann's ordered_json, turning the library's parse
 * exceptions into Result errors. Text becomes a tree in ParseJSON or ParseFirstJSON; FromJSONValue
 * and JSONReader move tree values into C++ fields, while ToJSONValue builds the tree that
 * EncodeJSON writes. A second part remembers the text a tree came from: SourceScope pushes an
 * entry on a per-thread stack, and SourceText indexes it by node address on first use. The tree
 * must therefore stay in place while its scope lives. EncodeJSONKeepingNumbers uses both parts.
 */
#include "lib/base/json.h"

#include <algorithm>
#include <unordered_map>

#include "lib/base/excerpt.h"
#include "lib/base/text.h"

namespace base {

namespace json_internal {

std::string_view kindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    // The library also has binary and discarded values, which have no JSON name of their own.
    default:
      return "value";
  }
}

// Only numbers show their value, as in "cannot unmarshal number 5 into LanProxy.enabled of type
// bool"; strings, lists and objects appear by kind alone, so the message does not carry their
// content.
Error typeError(const Json& j, std::string_view where, std::string_view type) {
  std::string what(kindOf(j));
  if (j.is_number()) what += " " + j.dump();
  return Errorf("json: cannot unmarshal {} into {} of type {}", what, where, type);
}

}  // namespace json_internal

using json_internal::typeError;

namespace {

Error jsonError(const Json::exception& e) {
  // nlohmann prefixes its texts with "[json.exception.parse_error.101] ".
  std::string msg = e.what();
  if (auto p = msg.find("] "); msg.starts_with("[json.exception.") && p != std::string::npos)
    msg = msg.substr(p + 2);
  // The token the parser stopped in is outside input, as long as the text.
  constexpr std::string_view kLastRead = "last read: '";
  if (size_t at = msg.find(kLastRead); at != std::string::npos) {
    // The closing quote is searched from the end, since the token may itself hold quotes. If the
    // only quote is the opening one, to is from - 1 and the message stays whole.
    size_t from = at + kLastRead.size(), to = msg.rfind('\'');
    if (to != std::string::npos && to >= from) {
      msg = msg.substr(0, from) + Excerpt(std::string_view(msg).substr(from, to - from)) +
            msg.substr(to);
    }
  }
  return Error::New("json: " + msg);
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(jsonError(e));
  }
}

Result<Json> ParseFirstJSON(std::string_view text) {
  Json out;
  try {
    // The true flag makes the handler throw on bad input, so the bool returned by sax_parse need
    // not be checked. The handler writes straight into out.
    nlohmann::detail::json_sax_dom_parser<Json> sax(out, true);
    // Not strict: the parser stops after the first value.
    Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, false);
  } catch (const Json::exception& e) {
    return Fail(jsonError(e));
  }
  return out;
}

std::string EncodeJSON(const Json& v, EncodeOptions opts) {
  // The false flag keeps non-ASCII characters as raw UTF-8, which the byte search below relies on.
  // The replace handler keeps invalid UTF-8 from throwing.
  std::string raw = v.dump(opts.indent, ' ', false, Json::error_handler_t::replace);
  // "<", ">", "&" and the two line separators can only stand inside strings,
  // so they can be replaced byte for byte.
  std::string out;
  // A lower bound, since replacements only grow the text: one byte, or the three of a separator,
  // become six.
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (opts.escape_html && (c == '<' || c == '>' || c == '&')) {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the second and third byte of the separator; the loop itself steps over the first.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Status ToJSONValue(const std::string& v, Json& out) {
  out = v;
  return Ok();
}
Status ToJSONValue(std::string_view v, Json& out) {
  out = std::string(v);
  return Ok();
}
// Without this overload a string literal would pick the bool one, because a pointer converts to
// bool before any class conversion is tried. The pointer must not be null.
Status ToJSONValue(const char* v, Json& out) {
  out = std::string(v);
  return Ok();
}
Status ToJSONValue(bool v, Json& out) {
  out = v;
  return Ok();
}
Status ToJSONValue(double v, Json& out) {
  out = v;
  return Ok();
}
Status ToJSONValue(Time v, Json& out) {
  out = FormatRFC3339Nano(v);
  return Ok();
}
Status ToJSONValue(ZonedTime v, Json& out) {
  out = FormatRFC3339Nano(v);
  return Ok();
}
Status ToJSONValue(const RawJSON& v, Json& out) {
  // Empty text is not valid JSON, so it is written as null instead of failing.
  if (v.empty()) {
    out = nullptr;
    return Ok();
  }
  // The text becomes part of the tree, so its spacing is lost and a number such as 1.10 is later
  // written as 1.1.
  auto parsed = ParseJSON(v.text);
  if (!parsed) return Fail(Errorf("json: raw value is not JSON").Wrap(parsed.error()));
  out = std::move(*parsed);
  return Ok();
}
Status ToJSONValue(const Json& v, Json& out) {
  out = v;
  return Ok();
}

// As in the overloads below, null succeeds and leaves out as it was, and a wrong type fails before
// out is touched.
Status FromJSONValue(const Json& j, std::string& out, std::string_view where) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(typeError(j, where, "string"));
  out = j.get<std::string>();
  return Ok();
}
Status FromJSONValue(const Json& j, bool& out, std::string_view where) {
  if (j.is_null()) return Ok();
  if (!j.is_boolean()) return Fail(typeError(j, where, "bool"));
  out = j.get<bool>();
  return Ok();
}
Status FromJSONValue(const Json& j, double& out, std::string_view where) {
  if (j.is_null()) return Ok();
  // Integers pass as well; large ones are rounded to the nearest double.
  if (!j.is_number()) return Fail(typeError(j, where, "number"));
  out = j.get<double>();
  return Ok();
}
Status FromJSONValue(const Json& j, Time& out, std::string_view where) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(typeError(j, where, "time"));
  auto t = ParseRFC3339(j.get_ref<const std::string&>());
  // The field name goes around the parser's own message, so the error tells both where and why.
  // The field is assigned only after this check.
  if (!t) return Fail(Errorf("json: {}", where).Wrap(t.error()));
  out = *t;
  return Ok();
}
Status FromJSONValue(const Json& j, ZonedTime& out, std::string_view where) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(typeError(j, where, "time"));
  auto t = ParseZonedRFC3339(j.get_ref<const std::string&>());
  if (!t) return Fail(Errorf("json: {}", where).Wrap(t.error()));
  out = *t;
  return Ok();
}
Status FromJSONValue(const Json& j, RawJSON& out, std::string_view where) {
  if (j.is_null()) return Ok();
  // Captured from the tree and not from the source text: compact, and without the HTML escapes
  // that EncodeJSON adds.
  out.text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return Ok();
}
Status FromJSONValue(const Json& j, Json& out, std::string_view where) {
  if (j.is_null()) return Ok();
  out = j;
  return Ok();
}

// Null leaves both obj_ and err_ unset, so each lookup finds nothing and Done succeeds. The reader
// keeps a pointer to j, which must outlive it.
JSONReader::JSONReader(const Json& j, std::string_view record) : record_(record) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    err_ = typeError(j, record_, "object");
  }
}

const Json* JSONReader::Find(std::string_view key) const {
  if (!obj_) return nullptr;
  auto it = obj_->find(key);
  // An exact key settles the search even when its value is null; keys in another case are then not
  // tried.
  if (it != obj_->end()) return it->is_null() ? nullptr : &*it;
  const Json* found = nullptr;
  for (auto i = obj_->begin(); i != obj_->end(); ++i) {
    // There is no break, so the last match wins: asking for "port" in {"PORT":1,"Port":2} gives 2.
    // If that last one is null, the key counts as absent.
    if (EqualFoldASCII(i.key(), key)) found = &*i;
  }
  if (found && found->is_null()) return nullptr;
  return found;
}

Status TimeSecondsCodec::Write(const Time& v, Json& out) const {
  out = FormatRFC3339(v);
  return Ok();
}
Status TimeLocalCodec::Write(const Time& v, Json& out) const {
  out = FormatRFC3339NanoLocal(v);
  return Ok();
}
Status TimeLocalCodec::Read(const Json& j, Time& out, std::string_view where) const {
  return FromJSONValue(j, out, where);
}
// Only writing drops the fraction; reading follows the usual rule for times.
Status TimeSecondsCodec::Read(const Json& j, Time& out, std::string_view where) const {
  return FromJSONValue(j, out, where);
}

// ---- the text of decoded values ----

namespace json_internal {
namespace {

// One text and its tree. The spans are views into text and the keys are node addresses, so both
// must outlive the entry, and a copied node is not found.
struct Source {
  std::string_view text;
  const Json* root = nullptr;
  bool indexed = false;
  std::unordered_map<const Json*, std::string_view> spans;
  Source* prev = nullptr;
};

// Top of this thread's stack of scopes; a value decoded on another thread has no source text
// there.
thread_local Source* current = nullptr;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i])) i++;
  return i;
}

// i is at the opening quote; the index after the closing one.
size_t skipString(std::string_view t, size_t i) {
  for (i++; i < t.size(); i++) {
    if (t[i] == '\\') {
      // Steps over the escaped character, so the inner quote of "a\"b" does not end the string.
      i++;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// i is at a value's first byte; the index after its last.
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves both bracket kinds, which is enough for valid JSON. For {"a":[1]} it goes
    // 1, 2, 1, 0 and the result is 9, the full length. Strings are skipped whole, so brackets
    // inside them do not count.
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') depth--;
      i++;
      if (depth == 0) return i;
    }
    return i;
  }
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') i++;
  return i;
}

// Records the span of node, written at i, and of the values inside it. The
// text parsed into the tree, so it is valid JSON of the same shape; of keys
// written twice the last one is the tree's.
void index(Source& s, const Json& node, size_t i) {
  std::string_view t = s.text;
  i = skipSpace(t, i);
  s.spans[&node] = t.substr(i, skipValue(t, i) - i);
  if (node.is_object() && i < t.size() && t[i] == '{') {
    // Remembers where the value of each key starts. Recursion waits until the object is read, so
    // that an earlier duplicate never gets a span.
    std::vector<std::pair<std::string, size_t>> last;
    size_t k = skipSpace(t, i + 1);
    while (k < t.size() && t[k] == '"') {
      size_t end = skipString(t, k);
      auto key = ParseJSON(t.substr(k, end - k));
      k = skipSpace(t, end) + 1;  // past ':'
      k = skipSpace(t, k);
      if (key && key->is_string()) {
        std::string name = key->get<std::string>();
        auto it =
            std::find_if(last.begin(), last.end(), [&](const auto& p) { return p.first == name; });
        if (it != last.end()) {
          it->second = k;
        } else {
          last.emplace_back(std::move(name), k);
        }
      }
      k = skipSpace(t, skipValue(t, k));
      if (k < t.size() && t[k] == ',') k = skipSpace(t, k + 1);
    }
    for (const auto& [name, at] : last) {
      if (auto it = node.find(name); it != node.end()) index(s, *it, at);
    }
  } else if (node.is_array() && i < t.size() && t[i] == '[') {
    size_t k = skipSpace(t, i + 1);
    // Items are paired by position, and the loop stops at whichever ends first, the list in the
    // tree or the one in the text.
    for (size_t n = 0; n < node.size() && k < t.size() && t[k] != ']'; n++) {
      index(s, node[n], k);
      k = skipSpace(t, skipValue(t, k));
      if (k < t.size() && t[k] == ',') k = skipSpace(t, k + 1);
    }
  }
}

}  // namespace

SourceScope::SourceScope(std::string_view text, const Json& root) {
  auto* s = new Source;
  s->text = text;
  if (s->text.starts_with("\xEF\xBB\xBF")) s->text.remove_prefix(3);  // the parser skips a BOM
  s->root = &root;
  // Scopes may nest; the outer one is hidden until this one ends, so they must end in reverse
  // order on the thread that made them.
  s->prev = current;
  current = s;
  self_ = s;
}

SourceScope::~SourceScope() {
  auto* s = static_cast<Source*>(self_);
  current = s->prev;
  delete s;
}

}  // namespace json_internal

std::optional<std::string_view> SourceText(const Json& v) {
  using json_internal::current;
  if (!current) return std::nullopt;
  if (!current->indexed) {
    // The index is built once, on the first request, so decoding that never asks for source text
    // pays nothing for it.
    current->indexed = true;
    json_internal::index(*current, *current->root, 0);
  }
  auto it = current->spans.find(&v);
  if (it == current->spans.end()) return std::nullopt;
  return it->second;
}

namespace {

void encodeKeeping(const Json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      // Encoding the key as a JSON string adds the quotes and the same escapes that values get.
      out += EncodeJSON(Json(it.key()));
      out += ':';
      encodeKeeping(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); i++) {
      if (i > 0) out += ',';
      encodeKeeping(v[i], out);
    }
    out += ']';
  } else if (auto text = v.is_number() ? SourceText(v) : std::nullopt; text) {
    // The tree may have changed since parsing, so the text is used only if it still reads as the
    // same value. With 1.10 in the source, an unchanged 1.1 is written as 1.10, while a value
    // changed to 2 is encoded afresh.
    auto was = ParseJSON(*text);
    out += was && *was == v ? std::string(*text) : EncodeJSON(v);
  } else {
    out += EncodeJSON(v);
  }
}

}  // namespace

std::string EncodeJSONKeepingNumbers(const Json& v, std::string_view source) {
  // Has to stand before the encoding and live until it ends, since SourceText answers only for the
  // innermost scope.
  json_internal::SourceScope scope(source, v);
  std::string out;
  encodeKeeping(v, out);
  return out;
}

}  // namespace base
