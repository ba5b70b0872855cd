// The folder tools/docs/ holds the offline documentation: its search index (here), the index's
// read-only image (knowledge_image.h) and how the build makes it (knowledge_build.h), the word
// splitter (tokens.h), the compiled corpus (docs_corpus.h) and its gzip line reader
// (gzip_lines.h).
//
// The offline documentation index, ranked with BM25 plus bonuses for exact API names.
//   KnowledgeIndex     a search over an index image, read in place.
//   knowledge()        the index of the corpus this build carries, made at build time; opening it
//                      reads only the image's header.
//   knowledgeMeta()    the corpus's attribution line.
//   robloxDocs(q, k)   the text the roblox_docs tool answers.
// Thread safety: an index is read-only and shared by all threads without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// One corpus record: title, kind ("class", "method", ..., "guide"), web address and text. The
// views point into the index they came from.
struct KnowledgeDoc {
  std::string_view t;
  std::string_view k;
  std::string_view u;
  std::string_view x;
};

struct KnowledgeHit {
  KnowledgeDoc doc;
  double score = 0;
};

class KnowledgeIndex {
 public:
  // An empty index: every search finds nothing.
  KnowledgeIndex() = default;

  // The index of `image`, read in place: the bytes must outlive the index; no bytes give an empty
  // index. Only the header and the tables' bounds are checked here; an image that is not one
  // (another format, cut short, a table outside it) gives an empty index with ok() false. An entry
  // that points outside its table reads as empty.
  static KnowledgeIndex view(std::string_view image);
  // The same over bytes the index keeps.
  static KnowledgeIndex own(std::string image);

  // False when the image given was not an index image.
  bool ok() const { return ok_; }
  size_t size() const { return docs_; }
  // Record `i` (< size()) in corpus order.
  KnowledgeDoc doc(size_t i) const;
  // The meta record's text (the corpus's attribution line), or empty.
  std::string_view meta() const { return meta_; }
  float avgLen() const { return avgLen_; }
  size_t termCount() const { return terms_; }
  // How many records hold `term` (a token as tokens() makes it).
  size_t postingCount(std::string_view term) const;
  // The last record whose lower-cased title is `lowerTitle`.
  std::optional<int32_t> titled(std::string_view lowerTitle) const;

  // At most `limit` hits, best first; equal scores keep corpus order. Score: BM25 (k1 1.2, b 0.75)
  // over the query's distinct tokens; +25 for every query word (split at characters other than
  // letters, digits, "." and ":"; trimmed of "." and ":"; lower-cased; repeats count again) that
  // is a title, and +6 to the title before its last "." and before its last ":" (when not at the
  // start); then x1.15 for every kind but "guide". Nothing for an empty index or a limit below 1.
  std::vector<KnowledgeHit> search(std::string_view query, int limit) const;

 private:
  struct TermSpan {
    uint32_t first = 0, count = 0;
  };
  std::string_view str(uint32_t at, uint32_t len) const;
  std::optional<TermSpan> find(std::string_view term) const;
  // The row of a table sorted by its string (`at`, `len`) whose string is `key`.
  template <typename T>
  std::optional<T> lookup(uint32_t tableAt, uint32_t count, std::string_view key) const;
  template <typename T>
  T row(uint32_t tableAt, size_t i) const;

  std::shared_ptr<const std::string> owned_;
  std::string_view image_;
  bool ok_ = true;
  uint32_t docs_ = 0, terms_ = 0, postings_ = 0, names_ = 0;
  uint32_t docsAt_ = 0, lensAt_ = 0, termsAt_ = 0, postingsAt_ = 0, namesAt_ = 0;
  std::string_view strings_;
  std::string_view meta_;
  float avgLen_ = 0;
};

// The index of the corpus this build carries; every call returns the same one.
const KnowledgeIndex& knowledge();
// Its meta text: knowledge().meta().
std::string_view knowledgeMeta();

// The answer of the roblox_docs tool for `index`: `k` results when 1..8, else 5; each "[kind] url"
// and a line break then the text (over 1800 bytes cut with cutText), hits separated by
// "\n\n---\n\n"; the no-match text when nothing is found.
std::string robloxDocs(const KnowledgeIndex& index, std::string_view query, int64_t k);
// The same over knowledge().
std::string robloxDocs(std::string_view query, int64_t k);

// "No matches in the offline Roblox docs. Try different keywords (class or method names work
// best)."
extern const std::string_view kNoDocsMatch;

}  // namespace tavrin
