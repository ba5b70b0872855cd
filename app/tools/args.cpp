/*
 * Decodes the argument text of a tool call into Args, reads typed values from it and builds
 * parameter schemas. parseArgs tries the text as it stands and turns to mend only when that gives
 * no object; mend copies the text character by character, tracking strings and open brackets,
 * closes what is left open and keeps the result only if it parses. Args holds an object whatever
 * it was given, so its readers convert or fall back and report no errors. incompleteCall is the
 * separate check for tools that must not run on part of a call.
 */
#include "tools/args.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/unicode_text.h"

namespace tavrin {
namespace {

// Null means the key is absent; a key holding JSON null gives a pointer to that null. The pointer
// refers into `values` and must not outlive it.
const Json* find(const Json& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &*it;
}

// The shortest digits that read back as `v`, written with an exponent when it is below -4 or
// from 6 up: 3 -> "3", 2.5 -> "2.5", 1000000 -> "1e+06", 0.00001 -> "1e-05".
std::string printNumber(double v) {
  char buf[64];
  // The scientific form comes first because it shows the exponent that decides between the two
  // notations.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  size_t e = s.find('e');
  if (e == std::string_view::npos) return std::string(s);  // inf or nan
  int exp = 0;
  // from_chars takes a minus but no plus, so the plus is stepped over: "1e+06" is read from "06"
  // and gives 6.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    return fmt::format("{}e{}{:02d}", s.substr(0, e), exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  }
  // Only exponents from -4 to 5 get here, so the fixed form is short. It overwrites the buffer
  // that `s` views, so `s` must not be used after this.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

}  // namespace

Args::Args(Json values) : values_(values.is_object() ? std::move(values) : Json::object()) {}

Args::Args(Json values, bool cutOff) : Args(std::move(values)) { cutOff_ = cutOff; }

std::string Args::str(std::string_view key) const {
  const Json* v = find(values_, key);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return printNumber(v->get<double>());
  // Lists and objects are what is left, and they come back as JSON text.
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
  // Stops at the first character that cannot continue the number: "  -4.5e1x" gives -45 and the
  // "x" is ignored.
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

std::optional<std::string> incompleteCall(const Args& args,
                                          std::initializer_list<std::string_view> required) {
  // Comes before the key check because in a cut-off call even a key that is present may hold only
  // part of its value.
  if (args.isCutOff()) return "error: the arguments were cut off; send the whole call again";
  for (std::string_view key : required) {
    const Json* v = find(args.json(), key);
    // An empty text counts as present, so a call may pass "" on purpose, for example as the
    // replacement in an edit.
    if (v == nullptr || v->is_null()) return fmt::format("error: {} is missing", key);
  }
  return std::nullopt;
}

namespace {

// Repaired argument text, and whether the repair had to close what the text left open.
struct Mended {
  std::string text;
  bool closed = false;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Drops every comma that only white space separates from a closing bracket, outside strings.
std::string dropTrailingCommas(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  bool inString = false, escape = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (inString) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string and a comma behind it is still seen as text.
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ',') {
      size_t j = i + 1;
      while (j < in.size() && isBlank(in[j])) ++j;
      // Looks only at the next character that is not blank: "[1,2,]" loses its last comma, while
      // "[1,,]" keeps the first one and is left for the parser to reject.
      if (j < in.size() && (in[j] == '}' || in[j] == ']')) continue;
    }
    out += c;
  }
  return out;
}

std::optional<Mended> mend(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.starts_with("```json")) t.remove_prefix(7);
  if (t.starts_with("```")) t.remove_prefix(3);
  if (t.ends_with("```")) t.remove_suffix(3);
  size_t open = t.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  // Whatever stands before the first "{" is dropped, an opening "[" too, so a list of objects is
  // reduced to its first object.
  t.remove_prefix(open);

  std::string out;
  out.reserve(t.size() + 16);
  std::vector<char> stack;
  bool inString = false, escape = false;
  for (char c : t) {
    if (inString) {
      if (escape) {
        escape = false;
        out += c;
      } else if (c == '\\') {
        escape = true;
        out += c;
      } else if (c == '"') {
        inString = false;
        out += c;
      } else if (c == '\n') {
        // JSON allows no raw control characters inside a string, so they are replaced by their
        // escapes; outside strings they are copied unchanged.
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else if (static_cast<unsigned char>(c) < 0x20) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      } else {
        out += c;
      }
      continue;
    }
    out += c;
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      stack.push_back(c);
    } else if (c == '}' || c == ']') {
      // The kind of bracket is not compared; a mismatch such as {"a":1] ends the scan here and
      // fails in parseJSON below.
      if (!stack.empty()) stack.pop_back();
      if (stack.empty()) break;  // the first complete object; what follows is dropped
    }
  }
  // Taken before anything is closed. {"a":1,} closes itself and does not count as cut off, but
  // {"a":1, does.
  const bool closed = inString || !stack.empty();
  if (inString) {
    if (escape) out.pop_back();  // a lone backslash would escape the closing quote
    out += '"';
  }
  // An open string has already received its closing quote, so this trims only what follows a value
  // and never the text inside a string.
  while (!out.empty() &&
         (out.back() == ' ' || out.back() == '\n' || out.back() == '\t' || out.back() == ',')) {
    out.pop_back();
  }
  // Innermost first: {"a":[{"b":"x leaves "{", "[", "{" on the stack and gets "}]}" after its
  // quote.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) out += *it == '{' ? '}' : ']';
  out = dropTrailingCommas(out);
  // Closing brackets cannot supply a missing value: {"path": becomes {"path":} and is refused
  // here.
  auto valid = parseJSON(out);
  if (!valid) return std::nullopt;
  return Mended{std::move(out), closed};
}

}  // namespace

std::optional<std::string> repairJSON(std::string_view text) {
  auto mended = mend(text);
  if (!mended) return std::nullopt;
  return std::move(mended->text);
}

Result<Args> parseArgs(std::string_view raw) {
  std::string_view text = trimSpace(raw);
  if (text.empty()) return Args();
  auto decoded = parseJSON(text);
  if (decoded && decoded->is_null()) return Args();
  if (decoded && decoded->is_object()) return Args(std::move(*decoded));
  // Kept from the first attempt, so the error describes the text the model sent and not the mended
  // one.
  std::string first = decoded ? "want a JSON object, got " + std::string(decoded->type_name())
                              : decoded.error().message();
  if (auto repaired = mend(text)) {
    auto again = parseJSON(repaired->text);
    if (again && again->is_object()) return Args(std::move(*again), repaired->closed);
  }
  return fail(Error::invalid("arguments are not valid JSON: " + first));
}

Json prop(std::string_view type, std::string_view description) {
  Json p = Json::object();
  p["description"] = description;
  p["type"] = type;
  return p;
}

Json obj(const Json& properties, const std::vector<std::string>& required) {
  // Serialised schemas list keys in byte order, so two builds of one table are byte-identical.
  std::map<std::string, Json> sorted;
  // Anything but an object counts as no properties, giving an empty "properties" member.
  if (properties.is_object()) {
    for (auto it = properties.begin(); it != properties.end(); ++it) sorted[it.key()] = it.value();
  }
  Json props = Json::object();
  for (auto& [k, v] : sorted) props[k] = std::move(v);
  Json o = Json::object();
  o["properties"] = std::move(props);
  // Unlike the properties, the required names keep the caller's order.
  o["required"] = Json(required);
  o["type"] = "object";
  return o;
}

}  // namespace tavrin
