// JSON text output: the program's own writer (see toJSON in json.h for the rules it keeps).
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tavrin {
namespace {

// nlohmann writes valid UTF-8 as raw bytes; these bytes only ever occur inside strings, so they can
// be escaped after the dump without tracking string state.
//
// Bytes that may start something htmlSafe rewrites.
constexpr std::array<bool, 256> kHtmlSpecial = [] {
  std::array<bool, 256> t{};
  t['<'] = t['>'] = t['&'] = t[0xE2] = true;
  return t;
}();

// Copies runs of plain bytes whole; text without special bytes is returned as it came.
std::string htmlSafe(std::string in) {
  auto special = [&](size_t i) { return kHtmlSpecial[static_cast<unsigned char>(in[i])]; };
  size_t i = 0;
  while (i < in.size() && !special(i)) ++i;
  if (i == in.size()) return in;
  std::string out;
  out.reserve(in.size() + in.size() / 16 + 16);
  size_t from = 0;
  while (i < in.size()) {
    out.append(in, from, i - from);
    switch (in[i]) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:  // 0xE2: U+2028 and U+2029 are E2 80 A8 and E2 80 A9
        if (i + 2 < in.size() && in[i + 1] == '\x80' &&
            (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
          out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += in[i];
        }
    }
    from = ++i;
    while (i < in.size() && !special(i)) ++i;
  }
  out.append(in, from, std::string::npos);
  return out;
}

// Writes JSON text straight into one string. Output is byte for byte what nlohmann's dump (with
// invalid UTF-8 replaced) followed by htmlSafe gives, without the per-byte cost of its escaper.
class Writer {
 public:
  Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

  void value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::object:
        object(v.get_ref<const Json::object_t&>(), depth);
        break;
      case Json::value_t::array:
        array(v.get_ref<const Json::array_t&>(), depth);
        break;
      case Json::value_t::string:
        string(v.get_ref<const std::string&>());
        break;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        integer(v.get<int64_t>());
        break;
      case Json::value_t::number_unsigned:
        unsignedInteger(v.get<uint64_t>());
        break;
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        break;
      default:  // floating point (and binary, which no caller stores): nlohmann's exact form
        out_ += v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    }
  }

 private:
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * indent_, ' ');
  }

  void object(const Json::object_t& o, int depth) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : o) {
      if (!first) out_ += ',';
      first = false;
      if (indent_ >= 0) newline(depth + 1);
      string(k);
      out_ += indent_ >= 0 ? ": " : ":";
      value(v, depth + 1);
    }
    if (indent_ >= 0) newline(depth);
    out_ += '}';
  }

  void array(const Json::array_t& a, int depth) {
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& v : a) {
      if (!first) out_ += ',';
      first = false;
      if (indent_ >= 0) newline(depth + 1);
      value(v, depth + 1);
    }
    if (indent_ >= 0) newline(depth);
    out_ += ']';
  }

  void integer(int64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }
  void unsignedInteger(uint64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }

  // 0: copied as it is; 1: escaped; 2: starts a multi-byte sequence.
  static constexpr std::array<uint8_t, 256> kClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
  }();

  // Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
  static size_t sequence(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
      if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
      if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
      return 4;
    }
    return 0;
  }

  void string(std::string_view s) {
    const size_t start = out_.size();
    out_ += '"';
    size_t from = 0;
    size_t i = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      uint8_t cls = kClass[c];
      if (cls == 0) {
        ++i;
        continue;
      }
      if (cls == 1) {
        out_.append(s.data() + from, i - from);
        escape(c);
        from = ++i;
        continue;
      }
      size_t n = sequence(s, i);
      if (n == 0) {
        // Invalid UTF-8: nlohmann's replacement rules decide which bytes become U+FFFD.
        out_.resize(start);
        out_ += htmlSafe(
            Json(std::string(s)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
        return;
      }
      if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        out_.append(s.data() + from, i - from);
        out_ += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
        from = i;
        continue;
      }
      i += n;
    }
    out_.append(s.data() + from, s.size() - from);
    out_ += '"';
  }

  void escape(unsigned char c) {
    switch (c) {
      case '"':
        out_ += "\\\"";
        return;
      case '\\':
        out_ += "\\\\";
        return;
      case '<':
        out_ += "\\u003c";
        return;
      case '>':
        out_ += "\\u003e";
        return;
      case '&':
        out_ += "\\u0026";
        return;
      case '\b':
        out_ += "\\b";
        return;
      case '\t':
        out_ += "\\t";
        return;
      case '\n':
        out_ += "\\n";
        return;
      case '\f':
        out_ += "\\f";
        return;
      case '\r':
        out_ += "\\r";
        return;
      default:
        out_ += fmt::format("\\u{:04x}", c);
    }
  }

  std::string& out_;
  int indent_;
};

// About the written size (escapes aside), so the output is allocated once: growing a large answer
// step by step costs more in copies and fresh pages than writing it.
size_t sizeHint(const Json& v, int indent, size_t depth) {
  const size_t line = indent >= 0 ? 1 + (depth + 1) * indent : 0;
  switch (v.type()) {
    case Json::value_t::object: {
      size_t n = 2 + line;
      for (const auto& [k, m] : v.get_ref<const Json::object_t&>()) {
        n += k.size() + 4 + line + sizeHint(m, indent, depth + 1);
      }
      return n;
    }
    case Json::value_t::array: {
      size_t n = 2 + line;
      for (const auto& m : v.get_ref<const Json::array_t&>())
        n += 1 + line + sizeHint(m, indent, depth + 1);
      return n;
    }
    case Json::value_t::string:
      return v.get_ref<const std::string&>().size() + 2;
    default:
      return 8;
  }
}

std::string dumpSafe(const Json& v, int indent) {
  std::string out;
  try {
    const size_t hint = sizeHint(v, indent, 0);
    out.reserve(hint + hint / 16);
    Writer(out, indent).value(v, 0);
  } catch (const std::exception&) {
    return "null";  // allocation failure; JSON output must never throw
  }
  return out;
}

}  // namespace

std::string toJSON(const Json& v) { return dumpSafe(v, -1); }
std::string toJSONIndent(const Json& v) { return dumpSafe(v, 2); }

}  // namespace tavrin
