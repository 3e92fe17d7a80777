// JSON records with Go's encoding/json rules, over nlohmann::ordered_json.
//
// A record writes itself field by field in its own key order:
//
//   base::Json LanProxy::ToJSON() const {
//     return base::JSONWriter().Opt("enabled", Enabled).Opt("port", Port)
//         .Opt("user", User).Opt("pass", Pass).Done();
//   }
//
// Opt leaves out an empty value (Go's omitempty: false, 0, "", a list or map
// without entries, empty raw JSON, an empty optional, the zero time); Put
// always writes. Maps (std::map) come out with sorted keys, times as RFC 3339
// (a ZonedTime with the offset it was read with),
// RawJSON embedded as JSON. Nested records are values with ToJSON().
//
// And reads itself leniently, as Go does:
//
//   base::Status LanProxy::FromJSON(const base::Json& j) {
//     base::JSONReader r(j, "LanProxy");
//     r.Get("enabled", Enabled).Get("port", Port).Get("user", User).Get("pass", Pass);
//     return r.Done();
//   }
//
// Keys match ignoring ASCII case when no exact key is present, null counts as
// absent (the field keeps its value), unknown keys are ignored, and a value of
// the wrong type is an error naming the record and key. Nested records are
// values with `base::Status FromJSON(const base::Json&)`.
//
// Most records need neither function: they name each key once, with its
// rule, in one field list that both directions walk (see "one field list per
// record" below), and a hand-written ToJSON/FromJSON is left for records
// whose encoding is not a plain list of fields.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/error.h"
#include "lib/base/timefmt.h"

namespace base {

using Json = nlohmann::ordered_json;

// JSON carried as text (Go's json.RawMessage): embedded as a value when
// written (so it must be valid JSON), captured compactly when read.
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJSON&) const = default;
};

// Parses text as one JSON value; the error carries the decoder's message.
// Never throws.
Result<Json> ParseJSON(std::string_view text);

struct EncodeOptions {
  int indent = -1;          // <0: compact; n: newlines and n spaces per level
  bool escape_html = true;  // "<", ">", "&" as \u003c \u003e \u0026, as Go's Marshal
};
// Encodes like Go's json.Marshal / MarshalIndent(v, "", "  "): no space in
// the compact form, U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
std::string EncodeJSON(const Json& v, EncodeOptions opts = {});

// Parses the first JSON value of text and leaves the rest unread (Go's
// json.Decoder.Decode): trailing bytes, even ones that are no JSON, are not
// looked at; no value, or one cut short, fails.
Result<Json> ParseFirstJSON(std::string_view text);

// Decodes a whole value into a record with FromJSON, after parsing text.
// While it runs, SourceText knows the text of every value.
template <typename T>
Status DecodeJSON(std::string_view text, T& out);

// The bytes a value was written as, while DecodeJSON decodes the text that
// holds it; nothing for a value built in memory. For readers that keep a
// number's text or a raw value exactly as written (Go's json.Number and
// json.RawMessage), where the parsed tree would re-encode 1.10 as 1.1.
std::optional<std::string_view> SourceText(const Json& v);

// EncodeJSON (compact) of a tree parsed from source and changed since, with
// each number that still holds the value it had in source written as its
// text there: a rewrite keeps the numbers it did not change as written.
std::string EncodeJSONKeepingNumbers(const Json& v, std::string_view source);
// The same for the first value of text only (request bodies).
template <typename T>
Status DecodeFirstJSON(std::string_view text, T& out);
// Encodes any value that ToJSONValue takes (a record, a list, a map, ...).
template <typename T>
Result<std::string> MarshalJSON(const T& v, EncodeOptions opts = {});

// ---- value conversions, extended by overloads ----

template <typename T>
concept JsonRecord = requires(const T& t) {
  {t.ToJSON()};
};
template <typename T>
concept JsonReadable = requires(T& t, const Json& j) {
  { t.FromJSON(j) } -> std::same_as<Status>;
};

// A record with a field list (see below).
class FieldWriter;
class FieldReader;
template <typename T>
concept FieldRecord = requires(T& t, FieldWriter& w, FieldReader& r) {
  t.Fields(w);
  t.Fields(r);
};

Status ToJSONValue(const std::string& v, Json& out);
Status ToJSONValue(std::string_view v, Json& out);
Status ToJSONValue(const char* v, Json& out);
Status ToJSONValue(bool v, Json& out);
Status ToJSONValue(double v, Json& out);
Status ToJSONValue(Time v, Json& out);       // RFC 3339, the zero time as year 1
Status ToJSONValue(ZonedTime v, Json& out);  // the same with its own offset
Status ToJSONValue(const RawJSON& v, Json& out);
Status ToJSONValue(const Json& v, Json& out);
template <std::integral T>
requires(!std::same_as<T, bool>) Status ToJSONValue(T v, Json& out) {
  out = v;
  return Ok();
}
template <JsonRecord T>
Status ToJSONValue(const T& v, Json& out);
template <FieldRecord T>
requires(!JsonRecord<T>) Status ToJSONValue(const T& v, Json& out);
template <typename T>
Status ToJSONValue(const std::vector<T>& v, Json& out);
template <typename T>
Status ToJSONValue(const std::map<std::string, T>& v, Json& out);
template <typename T>
Status ToJSONValue(const std::optional<T>& v, Json& out);
template <typename T>
Status ToJSONValue(const std::shared_ptr<T>& v, Json& out);

inline bool IsEmptyJSON(const std::string& v) { return v.empty(); }
inline bool IsEmptyJSON(bool v) { return !v; }
inline bool IsEmptyJSON(double v) { return v == 0; }
inline bool IsEmptyJSON(Time v) { return IsZero(v); }
inline bool IsEmptyJSON(ZonedTime v) { return IsZero(v); }
inline bool IsEmptyJSON(const RawJSON& v) { return v.empty(); }
inline bool IsEmptyJSON(const Json& v) { return v.is_null(); }
template <std::integral T>
bool IsEmptyJSON(T v) {
  return v == 0;
}
template <typename T>
bool IsEmptyJSON(const std::vector<T>& v) {
  return v.empty();
}
template <typename T>
bool IsEmptyJSON(const std::map<std::string, T>& v) {
  return v.empty();
}
template <typename T>
bool IsEmptyJSON(const std::optional<T>& v) {
  return !v.has_value();
}
// A shared record (one that is never changed once shared), null when none.
template <typename T>
bool IsEmptyJSON(const std::shared_ptr<T>& v) {
  return v == nullptr;
}

// `where` names the record and key in error texts ("State.email").
Status FromJSONValue(const Json& j, std::string& out, std::string_view where);
Status FromJSONValue(const Json& j, bool& out, std::string_view where);
Status FromJSONValue(const Json& j, double& out, std::string_view where);
Status FromJSONValue(const Json& j, Time& out, std::string_view where);
Status FromJSONValue(const Json& j, ZonedTime& out, std::string_view where);
Status FromJSONValue(const Json& j, RawJSON& out, std::string_view where);
Status FromJSONValue(const Json& j, Json& out, std::string_view where);
template <std::integral T>
requires(!std::same_as<T, bool>) Status
    FromJSONValue(const Json& j, T& out, std::string_view where);
template <JsonReadable T>
Status FromJSONValue(const Json& j, T& out, std::string_view where);
template <FieldRecord T>
requires(!JsonReadable<T>) Status FromJSONValue(const Json& j, T& out, std::string_view where);
template <typename T>
Status FromJSONValue(const Json& j, std::vector<T>& out, std::string_view where);
template <typename T>
Status FromJSONValue(const Json& j, std::map<std::string, T>& out, std::string_view where);
template <typename T>
Status FromJSONValue(const Json& j, std::optional<T>& out, std::string_view where);
template <typename T>
Status FromJSONValue(const Json& j, std::shared_ptr<T>& out, std::string_view where);

namespace json_internal {
Error typeError(const Json& j, std::string_view where, std::string_view type);
std::string_view kindOf(const Json& j);

// Makes text, parsed into root, known to SourceText on this thread.
class SourceScope {
 public:
  SourceScope(std::string_view text, const Json& root);
  ~SourceScope();
  SourceScope(const SourceScope&) = delete;
  SourceScope& operator=(const SourceScope&) = delete;

 private:
  void* self_;
};
}  // namespace json_internal

// Builds one JSON object in the order of the calls.
class JSONWriter {
 public:
  // Written only when not empty.
  template <typename T>
  JSONWriter& Opt(std::string_view key, const T& v) {
    if (IsEmptyJSON(v)) return *this;
    return Put(key, v);
  }
  // Always written.
  template <typename T>
  JSONWriter& Put(std::string_view key, const T& v) {
    Json val;
    Status s = ToJSONValue(v, val);
    if (!s && !err_) err_ = s.error();
    obj_[std::string(key)] = std::move(val);
    return *this;
  }
  // The object, or the first error (raw JSON that is not JSON).
  Result<Json> Done() {
    if (err_) return Fail(err_);
    return std::move(obj_);
  }

 private:
  Json obj_ = Json::object();
  Error err_;
};

// Reads fields of one JSON object; the first failure is kept for Done.
class JSONReader {
 public:
  // j must be an object or null (null reads as an object without keys).
  JSONReader(const Json& j, std::string_view record);

  // The value under key: an exact match, else the last key in the object
  // that equals it ignoring ASCII case; nullptr when absent or null.
  const Json* Find(std::string_view key) const;

  template <typename T>
  JSONReader& Get(std::string_view key, T& out) {
    if (err_) return *this;
    const Json* v = Find(key);
    if (!v) return *this;
    Status s = FromJSONValue(*v, out, record_ + "." + std::string(key));
    if (!s) err_ = s.error();
    return *this;
  }
  Status Done() const {
    if (err_) return Fail(err_);
    return Ok();
  }

 private:
  const Json* obj_ = nullptr;
  std::string record_;
  Error err_;
};

// ---- one field list per record ----
//
// A record lists its keys once, in a member template that both the writer
// and the reader walk, so the two directions cannot drift apart:
//
//   struct LanProxy {
//     bool Enabled = false;
//     int Port = 0;
//     std::string User, Pass;
//     base::Time Until;
//     template <class F>
//     void Fields(F& f) {
//       f.Record("LanProxy")
//           .Opt("enabled", Enabled)        // left out when empty
//           .Put("port", Port)              // always written
//           .Opt("user", User)
//           .Opt("pass", Pass)
//           .Opt("until", Until, base::kTimeSeconds);  // a value codec
//     }
//   };
//
//   base::Result<base::Json> j = base::ToJSON(rec);
//   base::Status s = base::FromJSON(j, rec);
//
// The types carry the rest of the rules: a nested record is written as an
// object (it has Fields or ToJSON of its own), base::Time as RFC 3339,
// RawJSON embedded, std::map with sorted keys. A record with a hand-written
// ToJSON/FromJSON keeps it: those win over the field list.
//
// A codec is a value with `Status Write(const T&, Json&) const`,
// `Status Read(const Json&, T&, std::string_view where) const` and
// `bool Empty(const T&) const`, for a field whose encoding differs from its
// type's usual one.

class FieldWriter {
 public:
  FieldWriter& Record(std::string_view) { return *this; }
  template <typename T>
  FieldWriter& Opt(std::string_view key, const T& v) {
    w_.Opt(key, v);
    return *this;
  }
  template <typename T>
  FieldWriter& Put(std::string_view key, const T& v) {
    w_.Put(key, v);
    return *this;
  }
  template <typename T, typename C>
  FieldWriter& Opt(std::string_view key, const T& v, const C& codec) {
    if (codec.Empty(v)) return *this;
    return Put(key, v, codec);
  }
  template <typename T, typename C>
  FieldWriter& Put(std::string_view key, const T& v, const C& codec) {
    Json val;
    Status s = codec.Write(v, val);
    if (!s && !err_) err_ = s.error();
    return Put(key, val);
  }
  Result<Json> Done() {
    auto j = w_.Done();
    if (err_) return Fail(err_);
    return j;
  }

 private:
  JSONWriter w_;
  Error err_;
};

class FieldReader {
 public:
  explicit FieldReader(const Json& j) : j_(&j), r_(j, "value") {}
  FieldReader& Record(std::string_view name) {
    r_ = JSONReader(*j_, name);  // so that a wrong type names the record
    record_ = name;
    return *this;
  }
  template <typename T>
  FieldReader& Opt(std::string_view key, T& v) {
    r_.Get(key, v);
    return *this;
  }
  template <typename T>
  FieldReader& Put(std::string_view key, T& v) {
    r_.Get(key, v);
    return *this;
  }
  template <typename T, typename C>
  FieldReader& Opt(std::string_view key, T& v, const C& codec) {
    return Put(key, v, codec);
  }
  template <typename T, typename C>
  FieldReader& Put(std::string_view key, T& v, const C& codec) {
    if (err_ || !r_.Done()) return *this;
    const Json* j = r_.Find(key);
    if (!j) return *this;
    Status s = codec.Read(*j, v, record_ + "." + std::string(key));
    if (!s) err_ = s.error();
    return *this;
  }
  Status Done() const {
    RETURN_IF_ERROR(r_.Done());
    if (err_) return Fail(err_);
    return Ok();
  }

 private:
  const Json* j_;
  JSONReader r_;
  std::string record_ = "value";
  Error err_;
};

// The record's object by its field list.
template <FieldRecord T>
Result<Json> ToJSON(const T& rec) {
  FieldWriter w;
  // The writer only reads: one template serves both directions.
  const_cast<T&>(rec).Fields(w);
  return w.Done();
}

// Fills the record from an object (or null) by its field list; keys that
// are absent or null leave their fields as they were.
template <FieldRecord T>
Status FromJSON(const Json& j, T& rec) {
  FieldReader r(j);
  rec.Fields(r);
  return r.Done();
}

template <FieldRecord T>
requires(!JsonRecord<T>) Status ToJSONValue(const T& v, Json& out) {
  ASSIGN_OR_RETURN(out, ToJSON(v));
  return Ok();
}
template <FieldRecord T>
requires(!JsonReadable<T>) Status FromJSONValue(const Json& j, T& out, std::string_view where) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(json_internal::typeError(j, where, "object"));
  return FromJSON(j, out);
}

// RFC 3339 in whole seconds (no fraction), the zero time as year 1; left out
// as empty when zero.
struct TimeSecondsCodec {
  Status Write(const Time& v, Json& out) const;
  Status Read(const Json& j, Time& out, std::string_view where) const;
  bool Empty(const Time& v) const { return IsZero(v); }
};
inline constexpr TimeSecondsCodec kTimeSeconds{};

// A list that is always written, as null when it has no entries (Go's nil
// slice) rather than [].
struct NullWhenEmptyCodec {
  template <typename T>
  Status Write(const std::vector<T>& v, Json& out) const {
    if (v.empty()) {
      out = nullptr;
      return Ok();
    }
    return ToJSONValue(v, out);
  }
  template <typename T>
  Status Read(const Json& j, std::vector<T>& out, std::string_view where) const {
    return FromJSONValue(j, out, where);
  }
  template <typename T>
  bool Empty(const std::vector<T>& v) const {
    return v.empty();
  }
};
inline constexpr NullWhenEmptyCodec kNullWhenEmpty{};

// RFC 3339 in the local zone with its offset and as many fractional digits
// as needed (FormatRFC3339NanoLocal); always written.
struct TimeLocalCodec {
  Status Write(const Time& v, Json& out) const;
  Status Read(const Json& j, Time& out, std::string_view where) const;
  bool Empty(const Time& v) const { return IsZero(v); }
};
inline constexpr TimeLocalCodec kTimeLocal{};

// ---- templates ----

template <JsonRecord T>
Status ToJSONValue(const T& v, Json& out) {
  auto r = v.ToJSON();
  if constexpr (std::same_as<std::decay_t<decltype(r)>, Json>) {
    out = std::move(r);
  } else {
    if (!r) return Fail(r.error());
    out = std::move(*r);
  }
  return Ok();
}

template <typename T>
Status ToJSONValue(const std::vector<T>& v, Json& out) {
  out = Json::array();
  for (const auto& e : v) {
    Json item;
    RETURN_IF_ERROR(ToJSONValue(e, item));
    out.push_back(std::move(item));
  }
  return Ok();
}

template <typename T>
Status ToJSONValue(const std::map<std::string, T>& v, Json& out) {
  out = Json::object();
  for (const auto& [k, e] : v) {  // std::map: sorted keys, as Go writes them
    Json item;
    RETURN_IF_ERROR(ToJSONValue(e, item));
    out[k] = std::move(item);
  }
  return Ok();
}

template <typename T>
Status ToJSONValue(const std::optional<T>& v, Json& out) {
  if (!v) {
    out = nullptr;
    return Ok();
  }
  return ToJSONValue(*v, out);
}

template <typename T>
Status ToJSONValue(const std::shared_ptr<T>& v, Json& out) {
  if (!v) {
    out = nullptr;
    return Ok();
  }
  return ToJSONValue(*v, out);
}

template <typename T>
Status FromJSONValue(const Json& j, std::shared_ptr<T>& out, std::string_view where) {
  if (j.is_null()) return Ok();
  std::remove_const_t<T> item{};
  RETURN_IF_ERROR(FromJSONValue(j, item, where));
  out = std::make_shared<T>(std::move(item));
  return Ok();
}

template <JsonReadable T>
Status FromJSONValue(const Json& j, T& out, std::string_view where) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(json_internal::typeError(j, where, "object"));
  return out.FromJSON(j);
}

template <std::integral T>
requires(!std::same_as<T, bool>) Status
    FromJSONValue(const Json& j, T& out, std::string_view where) {
  if (j.is_null()) return Ok();
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (std::in_range<T>(v)) {
      out = static_cast<T>(v);
      return Ok();
    }
  } else if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (std::in_range<T>(v)) {
      out = static_cast<T>(v);
      return Ok();
    }
  }
  return Fail(json_internal::typeError(j, where, "integer"));
}

template <typename T>
Status FromJSONValue(const Json& j, std::vector<T>& out, std::string_view where) {
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Fail(json_internal::typeError(j, where, "list"));
  std::vector<T> items(j.size());
  for (size_t i = 0; i < j.size(); i++) {
    RETURN_IF_ERROR(FromJSONValue(j[i], items[i], where));
  }
  out = std::move(items);
  return Ok();
}

template <typename T>
Status FromJSONValue(const Json& j, std::map<std::string, T>& out, std::string_view where) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(json_internal::typeError(j, where, "map"));
  for (const auto& [k, v] : j.items()) {
    T item{};
    RETURN_IF_ERROR(FromJSONValue(v, item, where));
    out[k] = std::move(item);
  }
  return Ok();
}

template <typename T>
Status FromJSONValue(const Json& j, std::optional<T>& out, std::string_view where) {
  if (j.is_null()) return Ok();
  T item{};
  RETURN_IF_ERROR(FromJSONValue(j, item, where));
  out = std::move(item);
  return Ok();
}

template <typename T>
Result<std::string> MarshalJSON(const T& v, EncodeOptions opts) {
  Json j;
  RETURN_IF_ERROR(ToJSONValue(v, j));
  return EncodeJSON(j, opts);
}

namespace json_internal {
template <typename T>
Status decodeInto(const Json& j, T& out) {
  if constexpr (JsonReadable<T>) {
    return out.FromJSON(j);  // the record names itself in errors
  } else if constexpr (FieldRecord<T>) {
    return FromJSON(j, out);
  } else {
    return FromJSONValue(j, out, "value");
  }
}
}  // namespace json_internal

template <typename T>
Status DecodeFirstJSON(std::string_view text, T& out) {
  ASSIGN_OR_RETURN(Json j, ParseFirstJSON(text));
  return json_internal::decodeInto(j, out);
}

template <typename T>
Status DecodeJSON(std::string_view text, T& out) {
  ASSIGN_OR_RETURN(Json j, ParseJSON(text));
  json_internal::SourceScope source(text, j);
  if constexpr (JsonReadable<T>) {
    return out.FromJSON(j);  // the record names itself in errors
  } else if constexpr (FieldRecord<T>) {
    return FromJSON(j, out);
  } else {
    return FromJSONValue(j, out, "value");
  }
}

}  // namespace base
