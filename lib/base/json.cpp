#include "lib/base/json.h"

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
    default:
      return "value";
  }
}

Error typeError(const Json& j, std::string_view where, std::string_view type) {
  std::string what(kindOf(j));
  if (j.is_number()) what += " " + j.dump();
  return Errorf("json: cannot unmarshal {} into {} of type {}", what, where, type);
}

}  // namespace json_internal

using json_internal::typeError;

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // nlohmann prefixes its texts with "[json.exception.parse_error.101] ".
    std::string msg = e.what();
    if (auto p = msg.find("] "); msg.starts_with("[json.exception.") && p != std::string::npos)
      msg = msg.substr(p + 2);
    return Fail(Error::New("json: " + msg));
  }
}

std::string EncodeJSON(const Json& v, EncodeOptions opts) {
  std::string raw = v.dump(opts.indent, ' ', false, Json::error_handler_t::replace);
  // "<", ">", "&" and the two line separators can only stand inside strings,
  // so they can be replaced byte for byte.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (opts.escape_html && (c == '<' || c == '>' || c == '&')) {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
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
  if (v.empty()) {
    out = nullptr;
    return Ok();
  }
  auto parsed = ParseJSON(v.text);
  if (!parsed) return Fail(Errorf("json: raw value is not JSON").Wrap(parsed.error()));
  out = std::move(*parsed);
  return Ok();
}
Status ToJSONValue(const Json& v, Json& out) {
  out = v;
  return Ok();
}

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
  if (!j.is_number()) return Fail(typeError(j, where, "number"));
  out = j.get<double>();
  return Ok();
}
Status FromJSONValue(const Json& j, Time& out, std::string_view where) {
  if (j.is_null()) return Ok();
  if (!j.is_string()) return Fail(typeError(j, where, "time"));
  auto t = ParseRFC3339(j.get_ref<const std::string&>());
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
  out.text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return Ok();
}
Status FromJSONValue(const Json& j, Json& out, std::string_view where) {
  if (j.is_null()) return Ok();
  out = j;
  return Ok();
}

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
  if (it != obj_->end()) return it->is_null() ? nullptr : &*it;
  const Json* found = nullptr;
  for (auto i = obj_->begin(); i != obj_->end(); ++i) {
    if (EqualFoldASCII(i.key(), key)) found = &*i;
  }
  if (found && found->is_null()) return nullptr;
  return found;
}

Status TimeSecondsCodec::Write(const Time& v, Json& out) const {
  out = FormatRFC3339(v);
  return Ok();
}
Status TimeSecondsCodec::Read(const Json& j, Time& out, std::string_view where) const {
  return FromJSONValue(j, out, where);
}

}  // namespace base
