#include "chat/scan.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/decoding.h"
#include "base/json.h"
#include "base/text.h"

namespace tavrin {
namespace {

// Bytes inside a string that need a closer look: the quote, the backslash, control characters
// and the start of multi-byte UTF-8. Everything else is skipped in a tight loop, which is where
// the scanner spends nearly all its time (message texts).
constexpr std::array<bool, 256> makeSpecial() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = makeSpecial();

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()) {}

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  const char* pos() const { return reinterpret_cast<const char*>(p_); }

  void skipBOM() {
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool consume(unsigned char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool peek(unsigned char c) const { return p_ < end_ && *p_ == c; }

  // A string starting at the quote. Sets `escaped` when it holds a backslash escape.
  bool string(bool& escaped) {
    escaped = false;
    if (!consume('"')) return false;
    for (;;) {
      skipPlainBytes();
      while (p_ < end_ && !kSpecial[*p_]) ++p_;
      if (p_ >= end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (c >= 0x80) {
        if (!utf8()) return false;
      } else {
        return false;  // a raw control character
      }
    }
  }

  bool number() {
    consume('-');
    if (consume('0')) {
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    } else {
      return false;
    }
    if (consume('.')) {
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!consume('+')) consume('-');
      if (!digits()) return false;
    }
    return true;
  }

  // Any JSON value, nested containers included, without recursion. `around` containers are open
  // around it already; deeper nesting than the full decoder takes is refused, as it refuses it.
  bool value(size_t around) {
    std::vector<unsigned char> open;  // '{' or '[' for each container we are inside
    for (;;) {
      skipSpace();
      if (p_ >= end_) return false;
      bool escaped;
      switch (*p_) {
        case '{':
          if (around + open.size() >= kMaxJSONDepth) return false;
          ++p_;
          skipSpace();
          if (consume('}')) break;
          open.push_back('{');
          if (!memberName()) return false;
          continue;
        case '[':
          if (around + open.size() >= kMaxJSONDepth) return false;
          ++p_;
          skipSpace();
          if (consume(']')) break;
          open.push_back('[');
          continue;
        case '"':
          if (!string(escaped)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!number()) return false;
      }
      // After a value: a separator, or the end of one or more containers.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (consume(',')) {
          if (open.back() == '{' && !memberName()) return false;
          break;
        }
        if (consume(open.back() == '{' ? '}' : ']')) {
          open.pop_back();
          continue;
        }
        return false;
      }
    }
  }

  // `"name" :` inside an object, leaving the scanner at the member's value.
  bool memberName() {
    skipSpace();
    bool escaped;
    if (!string(escaped)) return false;
    skipSpace();
    return consume(':');
  }

 private:
  // Skips whole 8-byte words of plain string bytes. Exact per word: a word is skipped only when
  // none of its bytes is a quote, a backslash, below 0x20 or above 0x7F.
  void skipPlainBytes() {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    while (end_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      uint64_t quote = w ^ (kOnes * '"');
      uint64_t slash = w ^ (kOnes * '\\');
      uint64_t hits =
          ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w) | w;
      if (hits & kHigh) return;
      p_ += 8;
    }
  }

  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool digits() {
    if (p_ >= end_ || !isDigit(*p_)) return false;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      if (p_[i] != static_cast<unsigned char>(word[i])) return false;
    }
    p_ += word.size();
    return true;
  }

  // Four hex digits after "\u"; -1 when malformed.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexDigitValue(static_cast<char>(p_[i]));
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  // At a backslash. Surrogate halves must come as a high-low pair, as the full decoder demands.
  bool escape() {
    ++p_;
    if (p_ >= end_) return false;
    unsigned char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        int v = hex4();
        if (v < 0) return false;
        if (v >= 0xDC00 && v <= 0xDFFF) return false;
        if (v >= 0xD800 && v <= 0xDBFF) {
          if (!consume('\\') || !consume('u')) return false;
          int low = hex4();
          return low >= 0xDC00 && low <= 0xDFFF;
        }
        return true;
      }
      default:
        return false;
    }
  }

  // One well-formed UTF-8 sequence (RFC 3629) starting at a byte >= 0x80.
  bool utf8() {
    unsigned char c = *p_;
    int more;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ <= more) return false;
    if (p_[1] < lo || p_[1] > hi) return false;
    for (int i = 2; i <= more; ++i) {
      if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
    }
    p_ += more + 1;
    return true;
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
};

// kMessages is only checked for its shape, never decoded.
enum Field { kId, kTitle, kUpdated, kSource, kMessages, kFieldCount };
constexpr std::string_view kFieldNames[kFieldCount] = {"id", "title", "updated", "source",
                                                       "messages"};

// Where a wanted member's value lies: the last exact-name match wins (a repeated member replaces
// the earlier one in the full decoder), otherwise the first name that matches without case.
struct Spans {
  std::string_view exact[kFieldCount];
  std::string_view folded[kFieldCount];
  std::string_view pick(int f) const { return exact[f].data() ? exact[f] : folded[f]; }
};

Error invalidAt(size_t offset) {
  return Error::invalid("invalid JSON at byte " + std::to_string(offset));
}


}  // namespace

Result<ChatHead> scanChatHead(std::string_view text) {
  Scanner s(text);
  s.skipBOM();
  s.skipSpace();
  if (!s.peek('{')) {
    // Tell "not JSON" from "JSON but not an object", as the full decoder would.
    if (!s.value(0)) return fail(invalidAt(s.offset()));
    return fail(Error::invalid("chat is not a JSON object"));
  }
  s.consume('{');
  Spans spans;
  s.skipSpace();
  if (!s.consume('}')) {
    for (;;) {
      s.skipSpace();
      const char* nameStart = s.pos();
      bool escaped;
      if (!s.string(escaped)) return fail(invalidAt(s.offset()));
      std::string_view raw(nameStart + 1, static_cast<size_t>(s.pos() - nameStart) - 2);
      std::string decoded;
      if (escaped) {
        auto name =
            parseJSON(std::string_view(nameStart, static_cast<size_t>(s.pos() - nameStart)));
        if (!name || !name->is_string()) return fail(invalidAt(s.offset()));
        decoded = name->get<std::string>();
        raw = decoded;
      }
      s.skipSpace();
      if (!s.consume(':')) return fail(invalidAt(s.offset()));
      s.skipSpace();
      const char* valueStart = s.pos();
      if (!s.value(1)) return fail(invalidAt(s.offset()));
      std::string_view span(valueStart, static_cast<size_t>(s.pos() - valueStart));
      for (int f = 0; f < kFieldCount; ++f) {
        if (raw == kFieldNames[f]) {
          spans.exact[f] = span;
        } else if (!spans.folded[f].data() && equalFoldASCII(raw, kFieldNames[f])) {
          spans.folded[f] = span;
        }
      }
      s.skipSpace();
      if (s.consume(',')) continue;
      if (s.consume('}')) break;
      return fail(invalidAt(s.offset()));
    }
  }

  // Decode just the picked values, with the same typed readers the full decoder uses.
  // As the full decoder: messages, when there, are null or a list (one well-formed value).
  if (std::string_view m = spans.pick(kMessages); m.data() && m != "null" && m.front() != '[') {
    return fail(Error::invalid("chat messages are not a list"));
  }
  Json picked = Json::object();
  for (int f = 0; f < kMessages; ++f) {
    std::string_view span = spans.pick(f);
    if (!span.data()) continue;
    auto v = parseJSON(span);
    if (v) picked[std::string(kFieldNames[f])] = std::move(*v);
  }
  ChatHead head;
  readString(picked, "id", head.id);
  readString(picked, "title", head.title);
  readInt(picked, "updated", head.updated);
  readString(picked, "source", head.source);
  return head;
}

}  // namespace tavrin
