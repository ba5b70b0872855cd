#include "base/text_markdown.h"

#include <md4c.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {
namespace {

// "_" gives underline spans (MD_FLAG_UNDERLINE), so the writer knows which mark to put back when
// an emphasis turns out to be part of a word. Bare addresses are links, so the stars and
// underscores of a URL are never read as emphasis. No tables: md4c reports every column of every
// row, so a wide header over many short rows costs their product.
constexpr unsigned kDialect = MD_FLAG_UNDERLINE | MD_FLAG_PERMISSIVEAUTOLINKS;

constexpr size_t kMaxIndent = 16;
constexpr size_t kUnset = std::numeric_limits<size_t>::max();

bool isWordChar(int32_t cp) {
  if (cp < 0) return false;
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The code point starting at s[i] and its length; -1 for an invalid byte (length 1) or past the
// end (length 0).
std::pair<int32_t, size_t> codePointAt(std::string_view s, size_t i) {
  if (i >= s.size()) return {-1, 0};
  utf8proc_int32_t cp = -1;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

// The code point ending just before s[i] and where it starts; -1 at the start or for an invalid
// byte.
std::pair<int32_t, size_t> codePointBefore(std::string_view s, size_t i) {
  if (i == 0) return {-1, 0};
  size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  auto [cp, len] = codePointAt(s, start);
  if (start + len != i) return {-1, i - 1};
  return {cp, start};
}

// Whether the plain text s[start, end) of an emphasis sits inside a word or a sum: a letter or
// digit right outside it, or a "." with one beyond it (a file name's extension, a dotted name).
bool insideWord(std::string_view s, size_t start, size_t end) {
  const auto [before, at] = codePointBefore(s, start);
  const auto [after, len] = codePointAt(s, end);
  if (isWordChar(before) || isWordChar(after)) return true;
  if (before == '.' && isWordChar(codePointBefore(s, at).first)) return true;
  return after == '.' && isWordChar(codePointAt(s, end + len).first);
}

// Writes the plain text as md4c reports the document. Newlines are owed rather than written, so
// nothing trails the last line, and a block's first line learns from the text before it whether a
// blank line stood there.
class PlainWriter {
 public:
  explicit PlainWriter(std::string_view source) : src_(source), addressBudget_(source.size()) {}

  void enterBlock(MD_BLOCKTYPE type, const void* detail) {
    switch (type) {
      case MD_BLOCK_DOC:
        return;
      case MD_BLOCK_UL: {
        const char mark = static_cast<const MD_BLOCK_UL_DETAIL*>(detail)->mark;
        lists_.push_back({.bullet = mark == '*' ? std::string("•") : std::string(1, mark)});
        return;
      }
      case MD_BLOCK_OL: {
        const auto* ol = static_cast<const MD_BLOCK_OL_DETAIL*>(detail);
        lists_.push_back({.next = ol->start, .delimiter = ol->mark_delimiter});
        return;
      }
      case MD_BLOCK_LI:
        startItem();
        return;
      case MD_BLOCK_QUOTE:
        startBlock();
        containers_.push_back("> ");
        return;
      case MD_BLOCK_HR:
        startBlock();
        writeBreak();
        return;
      default:  // paragraphs, headings, code and HTML blocks
        startBlock();
        return;
    }
  }

  void leaveBlock(MD_BLOCKTYPE type) {
    switch (type) {
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        if (!lists_.empty()) lists_.pop_back();
        return;
      case MD_BLOCK_LI:
        if (!marker_.empty()) {  // an empty item is its marker alone
          marker_.pop_back();
          beginContent(nullptr);
        }
        if (!containers_.empty()) containers_.pop_back();
        return;
      case MD_BLOCK_QUOTE:
        if (!containers_.empty()) containers_.pop_back();
        return;
      default:
        return;
    }
  }

  void enterSpan(MD_SPANTYPE type, const void* detail) {
    switch (type) {
      case MD_SPAN_EM:
        spans_.push_back({.marks = "*", .seq = enters_++});
        return;
      case MD_SPAN_STRONG:
        spans_.push_back({.marks = "**", .seq = enters_++});
        return;
      case MD_SPAN_U:
        spans_.push_back({.marks = "_", .seq = enters_++});
        return;
      case MD_SPAN_A: {
        const MD_ATTRIBUTE& href = static_cast<const MD_SPAN_A_DETAIL*>(detail)->href;
        spans_.push_back({.link = true, .address = std::string(href.text, href.size)});
        return;
      }
      case MD_SPAN_IMG: {
        const MD_ATTRIBUTE& src = static_cast<const MD_SPAN_IMG_DETAIL*>(detail)->src;
        spans_.push_back({.link = true, .address = std::string(src.text, src.size)});
        return;
      }
      default:  // code spans: their text arrives as MD_TEXT_CODE
        return;
    }
  }

  void leaveSpan(MD_SPANTYPE type) {
    if (type != MD_SPAN_EM && type != MD_SPAN_STRONG && type != MD_SPAN_U && type != MD_SPAN_A &&
        type != MD_SPAN_IMG) {
      return;
    }
    if (spans_.empty()) return;
    Span span = std::move(spans_.back());
    spans_.pop_back();
    if (span.start == kUnset) span.start = out_.size();
    if (span.link) {
      writeAddress(span);
      return;
    }
    Closed c{.start = span.start,
             .end = out_.size(),
             .marks = std::move(span.marks),
             .openSeq = span.seq,
             .closeSeq = leaves_++};
    // Underscores in pairs around one text ("__name__") are a dunder name far more often than
    // bold in a reply: they stay.
    if (c.marks == "_" && !closed_.empty()) {
      Closed& inner = closed_.back();
      if (inner.marks == "_" && inner.start == c.start && inner.end == c.end) {
        inner.keep = true;
        c.keep = true;
      }
    }
    closed_.push_back(std::move(c));
  }

  void text(MD_TEXTTYPE type, const char* at, size_t size) {
    switch (type) {
      case MD_TEXT_BR:
      case MD_TEXT_SOFTBR:
        ++newlines_;
        return;
      case MD_TEXT_NULLCHAR:
        put("\xEF\xBF\xBD", nullptr);
        return;
      default:
        put(std::string_view(at, size), inSource(at, size) ? at : nullptr);
        return;
    }
  }

  // The text with the marks of the emphasis inside words put back.
  std::string finish() {
    struct Insert {
      size_t at;
      int opening;  // closing marks first where one emphasis ends and another starts
      uint64_t seq;
      std::string_view marks;
    };
    std::vector<Insert> inserts;
    for (const Closed& c : closed_) {
      if (!c.keep && !insideWord(out_, c.start, c.end)) continue;
      inserts.push_back({c.start, 1, c.openSeq, c.marks});
      inserts.push_back({c.end, 0, c.closeSeq, c.marks});
    }
    if (inserts.empty()) return std::move(out_);
    // Outer openings before inner ones (opened first), inner closings before outer ones (closed
    // first), so nested marks come back in their order.
    std::sort(inserts.begin(), inserts.end(), [](const Insert& a, const Insert& b) {
      if (a.at != b.at) return a.at < b.at;
      if (a.opening != b.opening) return a.opening < b.opening;
      return a.seq < b.seq;
    });
    std::string result;
    result.reserve(out_.size() + inserts.size() * 2);
    size_t from = 0;
    for (const Insert& in : inserts) {
      result.append(out_, from, in.at - from);
      result += in.marks;
      from = in.at;
    }
    result.append(out_, from);
    return result;
  }

 private:
  struct List {
    std::string bullet;  // empty for a numbered list
    uint64_t next = 1;
    char delimiter = '.';
  };
  struct Span {
    bool link = false;
    std::string marks;    // an emphasis's marks
    std::string address;  // a link's or picture's
    uint64_t seq = 0;
    size_t start = kUnset;  // where its text starts in out_, set by its first content
  };
  struct Closed {
    size_t start, end;
    std::string marks;
    uint64_t openSeq, closeSeq;
    bool keep = false;  // its marks stay wherever it stands
  };

  bool inSource(const char* at, size_t size) const {
    const uintptr_t p = reinterpret_cast<uintptr_t>(at);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(src_.data());
    return p >= begin && p - begin <= src_.size() && size <= src_.size() - (p - begin);
  }

  // A new block starts on a line of its own, unless it is the first of a list item, which
  // starts on the item's marker line.
  void startBlock() {
    if (marker_.empty()) blockStarts_ = true;
  }

  void startItem() {
    if (lists_.empty()) lists_.push_back({.bullet = "•"});  // md4c reports items inside lists
    List& list = lists_.back();
    std::string marker;
    size_t width = 2;
    if (list.bullet.empty()) {
      marker = std::to_string(list.next++) + list.delimiter + " ";
      width = marker.size();
    } else {
      marker = list.bullet + " ";
    }
    if (marker_.empty()) {
      startBlock();
    } else {
      beginContent(nullptr);  // an item that opens with a list: both markers on one line
    }
    marker_ = std::move(marker);
    markerDepth_ = containers_.size();
    containers_.push_back(std::string(width, ' '));
  }

  // Whether the source between the last text written and `at` holds a blank line (one holding
  // only blanks and quote marks).
  bool blankLineBefore(const char* at) const {
    if (at == nullptr || lastSrcEnd_ == kUnset) return false;
    const size_t to = static_cast<size_t>(at - src_.data());
    bool afterBreak = false, lineBlank = true;
    for (size_t i = lastSrcEnd_; i < to; ++i) {
      const char c = src_[i];
      if (c == '\n') {
        if (afterBreak && lineBlank) return true;
        afterBreak = true;
        lineBlank = true;
      } else if (c != ' ' && c != '\t' && c != '\r' && c != '>') {
        lineBlank = false;
      }
    }
    return false;
  }

  // A thematic break, which brings no text of its own: its line is the first line after the last
  // text that is not blank.
  void writeBreak() {
    size_t i = lastSrcEnd_;
    if (i == kUnset) {
      i = 0;
    } else {
      while (i < src_.size() && src_[i] != '\n') ++i;
    }
    for (size_t line = i; i < src_.size(); ++i) {
      const char c = src_[i];
      if (c == '\n') {
        line = i + 1;
      } else if (c != ' ' && c != '\t' && c != '\r' && c != '>') {
        i = line;
        break;
      }
    }
    const char* at = i < src_.size() ? src_.data() + i : nullptr;
    beginContent(at);
    out_ += "---";
    if (at == nullptr) return;
    while (i < src_.size() && src_[i] != '\n') ++i;
    lastSrcEnd_ = i;
  }

  std::string prefix(size_t depth) const {
    std::string p;
    for (size_t i = 0; i < depth && i < containers_.size() && p.size() < kMaxIndent; ++i) {
      p += containers_[i];
    }
    if (p.size() > kMaxIndent) p.resize(kMaxIndent);
    return p;
  }

  // Writes what is owed before content: the line breaks, the indent and quote marks of the line,
  // a list item's marker. `at` is where the content stands in the source, null when it is not
  // the source's.
  void beginContent(const char* at) {
    if (blockStarts_ && !out_.empty()) newlines_ = std::max(newlines_, blankLineBefore(at) ? 2 : 1);
    blockStarts_ = false;
    if (out_.empty()) newlines_ = 0;
    if (newlines_ > 0) {
      out_.append(static_cast<size_t>(newlines_), '\n');
      newlines_ = 0;
      lineStarted_ = false;
    }
    if (!lineStarted_) {
      out_ += prefix(marker_.empty() ? containers_.size() : markerDepth_);
      lineStarted_ = true;
    }
    out_ += marker_;
    marker_.clear();
    // The spans without a start are the innermost ones, opened since the last content.
    for (auto s = spans_.rbegin(); s != spans_.rend() && s->start == kUnset; ++s) {
      s->start = out_.size();
    }
  }

  // Appends `text`, whose line breaks start new lines. `at` as for beginContent.
  void put(std::string_view text, const char* at) {
    size_t from = 0;
    while (from <= text.size()) {
      const size_t nl = std::min(text.find('\n', from), text.size());
      if (nl > from) {
        beginContent(at == nullptr ? nullptr : at + from);
        out_.append(text, from, nl - from);
        const size_t end = at == nullptr ? kUnset : static_cast<size_t>(at - src_.data()) + nl;
        if (end != kUnset && (lastSrcEnd_ == kUnset || end > lastSrcEnd_)) lastSrcEnd_ = end;
      }
      if (nl == text.size()) break;
      ++newlines_;
      from = nl + 1;
    }
  }

  void writeAddress(const Span& link) {
    const std::string_view shown = std::string_view(out_).substr(link.start);
    const std::string_view address = link.address;
    if (address.empty() || shown == address || address.size() > addressBudget_) return;
    for (std::string_view scheme : {"mailto:", "http://"}) {
      if (address.size() == scheme.size() + shown.size() && address.starts_with(scheme) &&
          address.ends_with(shown)) {
        return;
      }
    }
    addressBudget_ -= address.size();
    if (shown.empty()) {
      put(address, nullptr);
    } else {
      out_ += " (";
      out_ += address;
      out_ += ')';
    }
  }

  std::string_view src_;
  std::string out_;
  size_t addressBudget_;
  size_t lastSrcEnd_ = kUnset;           // the end in src_ of the last text written from it
  int newlines_ = 0;                     // owed before the next content
  bool blockStarts_ = false;             // the next content starts a block
  bool lineStarted_ = false;             // the current line has its indent
  std::vector<std::string> containers_;  // per quote and list item: its lines' indent
  std::vector<List> lists_;
  std::string marker_;  // a list item's marker, owed before its first content
  size_t markerDepth_ = 0;
  std::vector<Span> spans_;
  std::vector<Closed> closed_;
  uint64_t enters_ = 0, leaves_ = 0;
};

// Runs one step of the writer for md4c. No exception may unwind through md4c's C frames: one
// (out of memory) stops the parse instead.
template <typename Step>
int step(void* userdata, Step&& write) {
  try {
    write(*static_cast<PlainWriter*>(userdata));
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

}  // namespace

std::string stripMarkdown(std::string_view text) {
  if (text.size() > std::numeric_limits<MD_SIZE>::max()) return std::string(text);
  PlainWriter writer(text);
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = kDialect;
  parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* w) {
    return step(w, [&](PlainWriter& out) { out.enterBlock(type, detail); });
  };
  parser.leave_block = [](MD_BLOCKTYPE type, void*, void* w) {
    return step(w, [&](PlainWriter& out) { out.leaveBlock(type); });
  };
  parser.enter_span = [](MD_SPANTYPE type, void* detail, void* w) {
    return step(w, [&](PlainWriter& out) { out.enterSpan(type, detail); });
  };
  parser.leave_span = [](MD_SPANTYPE type, void*, void* w) {
    return step(w, [&](PlainWriter& out) { out.leaveSpan(type); });
  };
  parser.text = [](MD_TEXTTYPE type, const MD_CHAR* at, MD_SIZE size, void* w) {
    return step(w, [&](PlainWriter& out) { out.text(type, at, size); });
  };
  // md4c fails only when memory runs out, in itself or in the writer; the text then goes as it
  // is.
  if (md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &writer) != 0) {
    return std::string(text);
  }
  return writer.finish();
}

}  // namespace tavrin
