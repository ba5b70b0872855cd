// Field tables: one list of {key, member, options} per stored record, from which the record is both
// written and read, so each member is named once.
//
//   template <>
//   struct JsonFields<Lesson> {
//     static constexpr Field<Lesson> kList[] = {
//         field<&Lesson::id>("id"),
//         field<&Lesson::note>("note", kOmitEmpty),
//     };
//   };
//   Json j = fieldsToJSON(lesson);          // members in table order
//   Lesson l; fieldsFromJSON(j, l);          // the house's lenient reading
//   Result<void> ok = fieldsFromJSONStrict(body, l, "");  // request bodies
//
// Writing: members in table order; kOmitEmpty leaves a member out when it is "", 0, false or has
// no entries; kNullWhenEmpty writes null then. Maps are written with sorted keys.
// Reading (lenient, for stored files): names match exactly first, then without regard to ASCII
// case (kExactKey: exactly only); a missing member or one of the wrong type leaves the field as it
// is, as the read* helpers of base/json.h do (null clears lists and maps); list elements that are
// not objects are skipped in lists of records.
// Reading (strict, for request bodies and records built from them): null reads as missing; a
// member of another type than its field's is an error (kInvalidArgument) naming its path:
// "sections[1].items[0].price: expected a string, got a number", the first in table order. Null
// list elements read as "" or the empty record, and null map entries are skipped.
// Member types: std::string, bool, int, int64_t, double, std::vector<std::string>,
// std::map<std::string, std::string>, std::map<std::string, bool>, Word<E>, a record with a
// JsonFields table, and std::vector of such records.
//
// Word<E>: a state kept as a word in stored files, read into the enum E when the word is one of
// E's (JsonWords<E>); any other word (a file from another version) is kept as its text and
// written back unchanged.
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavrin {

// Field options (bits).
inline constexpr unsigned kOmitEmpty = 1;      // left out when empty
inline constexpr unsigned kNullWhenEmpty = 2;  // written as null when empty
inline constexpr unsigned kExactKey = 4;       // the key is matched exactly when reading

// Each record read and written by table: template <> struct JsonFields<R> { static constexpr
// Field<R> kList[] = {...}; };
template <typename R>
struct JsonFields;

// Each enum kept as a word: template <> struct JsonWords<E> { static constexpr WordName<E>
// kList[] = {{E::kA, "a"}, ...}; };
template <typename E>
struct WordName {
  E value;
  std::string_view word;
};
template <typename E>
struct JsonWords;

template <typename E>
class Word {
 public:
  Word() = default;                       // no word: written as ""
  Word(E e) : known_(true), value_(e) {}  // NOLINT(google-explicit-constructor): `status = kDone`

  // The enum value of a known word; any other text is kept as it is.
  static Word parse(std::string_view text) {
    for (const WordName<E>& w : JsonWords<E>::kList) {
      if (w.word == text) return Word(w.value);
    }
    Word u;
    u.text_ = std::string(text);
    return u;
  }

  // The value, or nullopt for a word E does not know (or none).
  std::optional<E> value() const { return known_ ? std::optional<E>(value_) : std::nullopt; }

  // The word as written.
  std::string_view text() const {
    if (!known_) return text_;
    for (const WordName<E>& w : JsonWords<E>::kList) {
      if (w.value == value_) return w.word;
    }
    return {};
  }

  bool empty() const { return text().empty(); }

  bool operator==(E e) const { return known_ && value_ == e; }
  bool operator==(const Word& o) const { return text() == o.text(); }

 private:
  bool known_ = false;
  E value_{};
  std::string text_;  // when not known
};

namespace json_fields {

template <typename T>
concept Record = requires {
  JsonFields<T>::kList;
};

template <typename T>
struct IsWord : std::false_type {};
template <typename E>
struct IsWord<Word<E>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
struct IsRecordList : std::false_type {};
template <Record T>
struct IsRecordList<std::vector<T>> : std::true_type {};

// The strict reader's errors.
Error wrongType(const std::string& path, std::string_view want, const Json& got);
std::string memberPath(std::string_view path, std::string_view key);
std::string elementPath(std::string_view path, size_t i);

const Json* find(const Json& obj, std::string_view key, unsigned opts);

template <typename T>
bool isEmpty(const T& v) {
  if constexpr (Record<T>) {
    return false;  // records are always written
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else {
    return v.empty();
  }
}

template <typename R>
Json encode(const R& r);
template <typename R>
Json encodeMoved(R& r);
template <typename R>
void decodeLenient(const Json& j, R& r);
template <typename R>
Result<void> decodeStrict(const Json& j, R& r, const std::string& path);

template <typename T>
Json value(const T& v) {
  if constexpr (Record<T>) {
    return encode(v);
  } else if constexpr (IsWord<T>::value) {
    return Json(std::string(v.text()));
  } else if constexpr (IsVector<T>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(value(e));
    return a;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>> ||
                       std::is_same_v<T, std::map<std::string, bool>>) {
    return mapToJSON(v);
  } else {
    return Json(v);
  }
}

template <typename T>
Json valueMoved(T& v) {
  if constexpr (Record<T>) {
    return encodeMoved(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(std::move(v));
  } else if constexpr (IsVector<T>::value) {
    Json a = Json::array();
    for (auto& e : v) a.push_back(valueMoved(e));
    return a;
  } else {
    return value(v);
  }
}

// The lenient readers of base/json.h, on a member's value: true when it fits and was stored.
bool readWhole(const Json& m, int64_t& out);
bool readWhole(const Json& m, int& out);
bool readTexts(const Json& m, std::vector<std::string>& out);
bool readTextMap(const Json& m, std::map<std::string, std::string>& out);
bool readFlagMap(const Json& m, std::map<std::string, bool>& out);

template <typename T>
void readLenient(const Json& m, T& out) {
  if constexpr (Record<T>) {
    if (m.is_object()) decodeLenient(m, out);
  } else if constexpr (IsWord<T>::value) {
    if (m.is_string()) out = T::parse(m.get_ref<const std::string&>());
  } else if constexpr (IsRecordList<T>::value) {
    if (!m.is_array()) return;
    out.clear();
    for (const Json& e : m) {
      if (!e.is_object()) continue;
      out.emplace_back();
      decodeLenient(e, out.back());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (m.is_string()) out = m.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (m.is_boolean()) out = m.get<bool>();
  } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t>) {
    readWhole(m, out);
  } else if constexpr (std::is_same_v<T, double>) {
    if (m.is_number()) out = m.get<double>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    readTexts(m, out);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    readTextMap(m, out);
  } else if constexpr (std::is_same_v<T, std::map<std::string, bool>>) {
    readFlagMap(m, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
}

// Strict: `m` is not null; an error names `path`.
template <typename T>
Result<void> readStrict(const Json& m, T& out, const std::string& path) {
  if constexpr (Record<T>) {
    return decodeStrict(m, out, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!m.is_string()) return fail(wrongType(path, "a string", m));
    out = m.get_ref<const std::string&>();
  } else if constexpr (IsWord<T>::value) {
    if (!m.is_string()) return fail(wrongType(path, "a string", m));
    out = T::parse(m.get_ref<const std::string&>());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!m.is_boolean()) return fail(wrongType(path, "a boolean", m));
    out = m.get<bool>();
  } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t>) {
    if (!readWhole(m, out)) return fail(wrongType(path, "a whole number", m));
  } else if constexpr (std::is_same_v<T, double>) {
    if (!m.is_number()) return fail(wrongType(path, "a number", m));
    out = m.get<double>();
  } else if constexpr (IsVector<T>::value) {
    if (!m.is_array()) return fail(wrongType(path, "a list", m));
    T v;
    size_t i = 0;
    for (const Json& e : m) {
      v.emplace_back();
      if constexpr (!IsRecordList<T>::value) {
        if (e.is_null()) {
          ++i;
          continue;
        }
      }
      auto ok = readStrict(e, v.back(), elementPath(path, i++));
      if (!ok) return ok;
    }
    out = std::move(v);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>> ||
                       std::is_same_v<T, std::map<std::string, bool>>) {
    if (!m.is_object()) return fail(wrongType(path, "an object", m));
    T v;
    for (const auto& [k, e] : m.items()) {
      if (e.is_null()) continue;
      auto ok = readStrict(e, v[k], memberPath(path, k));
      if (!ok) return ok;
    }
    out = std::move(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
  return {};
}

}  // namespace json_fields

// One entry of a record's table.
template <typename R>
struct Field {
  std::string_view key;
  unsigned opts = 0;
  void (*put)(Json::object_t& out, const Field& f, const R& r) = nullptr;
  void (*take)(Json::object_t& out, const Field& f, R& r) = nullptr;
  void (*read)(const Json& m, R& r) = nullptr;
  Result<void> (*readStrict)(const Json& m, R& r, const std::string& path) = nullptr;
};

namespace json_fields {

template <typename M>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using Owner = R;
  using Type = T;
};

template <auto M>
void put(Json::object_t& out, const Field<typename MemberOf<decltype(M)>::Owner>& f,
         const typename MemberOf<decltype(M)>::Owner& r) {
  const auto& v = r.*M;
  if ((f.opts & (kOmitEmpty | kNullWhenEmpty)) && isEmpty(v)) {
    if (f.opts & kNullWhenEmpty) out.emplace_back(std::string(f.key), nullptr);
    return;
  }
  out.emplace_back(std::string(f.key), value(v));
}

template <auto M>
void take(Json::object_t& out, const Field<typename MemberOf<decltype(M)>::Owner>& f,
          typename MemberOf<decltype(M)>::Owner& r) {
  auto& v = r.*M;
  if ((f.opts & (kOmitEmpty | kNullWhenEmpty)) && isEmpty(v)) {
    if (f.opts & kNullWhenEmpty) out.emplace_back(std::string(f.key), nullptr);
    return;
  }
  out.emplace_back(std::string(f.key), valueMoved(v));
}

template <auto M>
void read(const Json& m, typename MemberOf<decltype(M)>::Owner& r) {
  readLenient(m, r.*M);
}

template <auto M>
Result<void> readStrictAt(const Json& m, typename MemberOf<decltype(M)>::Owner& r,
                          const std::string& path) {
  return readStrict(m, r.*M, path);
}

}  // namespace json_fields

// The table entry for member `M` (a pointer to member) under `key`.
template <auto M>
constexpr Field<typename json_fields::MemberOf<decltype(M)>::Owner> field(std::string_view key,
                                                                          unsigned opts = 0) {
  return {key,
          opts,
          &json_fields::put<M>,
          &json_fields::take<M>,
          &json_fields::read<M>,
          &json_fields::readStrictAt<M>};
}

namespace json_fields {

template <typename R>
Json encode(const R& r) {
  Json j = Json::object();
  auto& members = j.get_ref<Json::object_t&>();
  members.reserve(std::size(JsonFields<R>::kList));
  for (const Field<R>& f : JsonFields<R>::kList) f.put(members, f, r);
  return j;
}

template <typename R>
Json encodeMoved(R& r) {
  Json j = Json::object();
  auto& members = j.get_ref<Json::object_t&>();
  members.reserve(std::size(JsonFields<R>::kList));
  for (const Field<R>& f : JsonFields<R>::kList) f.take(members, f, r);
  return j;
}

template <typename R>
void decodeLenient(const Json& j, R& r) {
  if (!j.is_object()) return;
  for (const Field<R>& f : JsonFields<R>::kList) {
    if (const Json* m = find(j, f.key, f.opts)) f.read(*m, r);
  }
}

template <typename R>
Result<void> decodeStrict(const Json& j, R& r, const std::string& path) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(wrongType(path.empty() ? "value" : path, "an object", j));
  for (const Field<R>& f : JsonFields<R>::kList) {
    const Json* m = find(j, f.key, f.opts);
    if (!m || m->is_null()) continue;
    auto ok = f.readStrict(*m, r, memberPath(path, f.key));
    if (!ok) return ok;
  }
  return {};
}

}  // namespace json_fields

// The record as a JSON object, members in table order.
template <typename R>
Json fieldsToJSON(const R& r) {
  return json_fields::encode(r);
}
// The same, with the record's texts and lists moved out (a record given up).
template <typename R>
Json fieldsToJSONMoved(R& r) {
  return json_fields::encodeMoved(r);
}

// Reads the members of `j` into `r` (lenient). A non-object leaves `r` as it is.
template <typename R>
void fieldsFromJSON(const Json& j, R& r) {
  json_fields::decodeLenient(j, r);
}
// A fresh record read from `j` (lenient): the defaults where `j` lacks or mistypes a member.
template <typename R>
R recordFromJSON(const Json& j) {
  R r;
  json_fields::decodeLenient(j, r);
  return r;
}

// Reads the members of `j` into `r` (strict); null leaves `r` as it is. `path` names `j` in
// errors ("" at the top: members are named by their keys, and a non-object `j` as "value").
// On an error `r` may hold the members read before it.
template <typename R>
[[nodiscard]] Result<void> fieldsFromJSONStrict(const Json& j, R& r, const std::string& path) {
  return json_fields::decodeStrict(j, r, path);
}

}  // namespace tavrin
