/*
 * Fits JSON values into C++ values and builds the errors the strict reader reports. The
 * field-table templates call find to locate a member, then hand its value to a read function. A
 * read function that returns false has left the output untouched, so the lenient reader can ignore
 * the result, while the strict reader turns a refused whole number into a wrongType error. The
 * path in that error is built up by memberPath and elementPath on the way down.
 */
#include "base/json_fields.h"

#include <cmath>
#include <limits>

namespace tavrin::json_fields {
namespace {

std::string_view kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::null:
      return "null";
    default:
      return "a number";
  }
}

}  // namespace

Error wrongType(const std::string& path, std::string_view want, const Json& got) {
  std::string m = path;
  m += ": expected ";
  m += want;
  m += ", got ";
  m += kindOf(got);
  return Error::invalid(std::move(m));
}

std::string memberPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string p(path);
  p += '.';
  p += key;
  return p;
}

std::string elementPath(std::string_view path, size_t i) {
  std::string p(path);
  p += '[';
  p += std::to_string(i);
  p += ']';
  return p;
}

const Json* find(const Json& obj, std::string_view key, unsigned opts) {
  if (!(opts & kExactKey)) return member(obj, key);
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool readWhole(const Json& m, int64_t& out) {
  if (m.is_number_integer()) {
    // Without this check the conversion would wrap: 18446744073709551615 would come out as -1.
    if (m.is_number_unsigned() &&
        m.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    out = m.get<int64_t>();
    return true;
  }
  if (m.is_number_float()) {
    double d = m.get<double>();
    // The bound lies just under 2^63, about 9.223e18, so the cast cannot overflow. 4.0 gives 4,
    // while 1.5, infinity and 1e30 are refused.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return true;
    }
  }
  return false;
}

bool readWhole(const Json& m, int& out) {
  int64_t v;
  if (!readWhole(m, v)) return false;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(v);
  return true;
}

bool readTexts(const Json& m, std::vector<std::string>& out) {
  if (m.is_null()) {
    out.clear();
    return true;
  }
  if (!m.is_array()) return false;
  // Filled aside, so that a wrong element, as in ["a",1], leaves `out` as it was.
  std::vector<std::string> v;
  v.reserve(m.size());
  for (const auto& e : m) {
    if (!e.is_string()) return false;
    v.push_back(e.get_ref<const std::string&>());
  }
  out = std::move(v);
  return true;
}

namespace {

template <typename V, typename Fits>
bool readMap(const Json& m, std::map<std::string, V>& out, Fits fits) {
  if (m.is_null()) {
    out.clear();
    return true;
  }
  if (!m.is_object()) return false;
  std::map<std::string, V> v;
  for (auto it = m.begin(); it != m.end(); ++it) {
    // Unlike readTexts, this drops just the misfit entry: {"a":"x","b":2} read as texts gives a
    // alone.
    if (fits(it.value())) v[it.key()] = it.value().template get<V>();
  }
  out = std::move(v);
  return true;
}

}  // namespace

bool readTextMap(const Json& m, std::map<std::string, std::string>& out) {
  return readMap(m, out, [](const Json& e) { return e.is_string(); });
}

bool readFlagMap(const Json& m, std::map<std::string, bool>& out) {
  return readMap(m, out, [](const Json& e) { return e.is_boolean(); });
}

}  // namespace tavrin::json_fields
