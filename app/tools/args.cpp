#include "tools/args.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>

namespace tavrin {
namespace {

const Json* find(const Json& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &*it;
}

// The shortest digits that read back as `v`, written with an exponent when it is below -4 or
// from 6 up: 3 -> "3", 2.5 -> "2.5", 1000000 -> "1e+06", 0.00001 -> "1e-05".
std::string printNumber(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  size_t e = s.find('e');
  if (e == std::string_view::npos) return std::string(s);  // inf or nan
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    return fmt::format("{}e{}{:02d}", s.substr(0, e), exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

}  // namespace

Args::Args(Json values) : values_(values.is_object() ? std::move(values) : Json::object()) {}

std::string Args::str(std::string_view key) const {
  const Json* v = find(values_, key);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return printNumber(v->get<double>());
  return toJSON(*v);
}

double Args::num(std::string_view key, double def) const {
  const Json* v = find(values_, key);
  if (v == nullptr) return def;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return def;
  const std::string& s = v->get_ref<const std::string&>();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  const char* begin = s.data() + i;
  const char* end = s.data() + s.size();
  if (begin < end && *begin == '+') ++begin;  // from_chars takes no leading plus
  double out = 0;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return def;
  if (ptr == begin) return def;
  return out;
}

bool Args::boolean(std::string_view key) const {
  const Json* v = find(values_, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  return v->is_string() && v->get_ref<const std::string&>() == "true";
}

bool Args::has(std::string_view key) const { return find(values_, key) != nullptr; }

Json prop(std::string_view type, std::string_view description) {
  Json p = Json::object();
  p["description"] = description;
  p["type"] = type;
  return p;
}

Json obj(const Json& properties, const std::vector<std::string>& required) {
  // Serialised schemas list keys in byte order, so two builds of one table are byte-identical.
  std::map<std::string, Json> sorted;
  if (properties.is_object()) {
    for (auto it = properties.begin(); it != properties.end(); ++it) sorted[it.key()] = it.value();
  }
  Json props = Json::object();
  for (auto& [k, v] : sorted) props[k] = std::move(v);
  Json o = Json::object();
  o["properties"] = std::move(props);
  o["required"] = Json(required);
  o["type"] = "object";
  return o;
}

}  // namespace tavrin
