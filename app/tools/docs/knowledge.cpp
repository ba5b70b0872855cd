/*
 * Answers keyword queries from a prebuilt binary index without unpacking it. KnowledgeIndex::view
 * checks the header and keeps table offsets; rows are then copied out of the bytes when needed,
 * and terms and titles are found by binary search. A search sums BM25 term scores and title
 * bonuses per record, ranks them, and robloxDocs formats the best as text. The built-in index is
 * opened on first use and shared by later calls.
 */
#include "tools/docs/knowledge.h"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "base/log.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "tools/docs/docs_corpus.h"
#include "tools/docs/knowledge_image.h"
#include "tools/docs/tokens.h"

namespace tavrin {

const std::string_view kNoDocsMatch =
    "No matches in the offline Roblox docs. Try different keywords (class or method names work "
    "best).";

namespace {

namespace ki = knowledge_image;
static_assert(std::endian::native == std::endian::little, "the index image is little-endian");

// The two bonuses are added to a record's score; the reference factor then multiplies the sum for
// records that are not guides.
constexpr double kTitleBonus = 25;
constexpr double kOwnerBonus = 6;
constexpr double kReferenceFactor = 1.15;
constexpr size_t kMaxShownText = 1800;

// Query words for the name bonuses: runs of letters, digits, "." and ":".
std::vector<std::string_view> nameWords(std::string_view q) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < q.size()) {
    utf8proc_int32_t cp = -1;
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(q.data() + i);
    utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(q.size() - i), &cp);
    // A byte that is not valid UTF-8 counts as a separator of length 1, so the loop always moves
    // on.
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    bool keep = n > 0 && (cp == '.' || cp == ':' || isWordCharacter(static_cast<char32_t>(cp)));
    if (keep && start == std::string_view::npos) start = i;
    if (!keep && start != std::string_view::npos) {
      words.push_back(q.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += len;
  }
  // A word that runs to the end of the query meets no separator and is added here.
  if (start != std::string_view::npos) words.push_back(q.substr(start));
  return words;
}

// True when a table of `count` rows of `size` bytes at `at` lies inside an image of `total` bytes.
bool fits(uint64_t at, uint64_t count, uint64_t size, uint64_t total) {
  // The offset is compared first so that total - at cannot wrap below zero. The product is taken
  // in 64 bits, where a 32-bit count cannot overflow it.
  return at % 4 == 0 && at <= total && count * size <= total - at;
}

}  // namespace

// The index points into the caller's bytes, which must outlive it. An empty image gives an empty
// index without marking it damaged; a failed check gives an empty one with ok_ false.
KnowledgeIndex KnowledgeIndex::view(std::string_view image) {
  KnowledgeIndex index;
  ki::Header h;
  if (image.empty()) return index;  // a build without a corpus
  if (image.size() < sizeof h) {
    index.ok_ = false;
    return index;
  }
  std::memcpy(&h, image.data(), sizeof h);
  const uint64_t total = image.size();
  // The offset of the meta text counts from the start of the string table, so it is checked
  // against that table's length. With records present the average length must be above zero
  // because search divides by it.
  const bool good = std::memcmp(h.magic, ki::kMagic, sizeof h.magic) == 0 &&
                    fits(h.docsAt, h.docs, sizeof(ki::DocEntry), total) &&
                    fits(h.lensAt, h.docs, sizeof(float), total) &&
                    fits(h.termsAt, h.terms, sizeof(ki::TermEntry), total) &&
                    fits(h.postingsAt, h.postings, sizeof(ki::PostingEntry), total) &&
                    fits(h.namesAt, h.names, sizeof(ki::NameEntry), total) &&
                    fits(h.stringsAt, h.stringsLen, 1, total) &&
                    uint64_t{h.metaAt} + h.metaLen <= h.stringsLen && std::isfinite(h.avgLen) &&
                    (h.docs == 0 || h.avgLen > 0);
  if (!good) {
    index.ok_ = false;
    return index;
  }
  index.image_ = image;
  index.docs_ = h.docs;
  index.terms_ = h.terms;
  index.postings_ = h.postings;
  index.names_ = h.names;
  index.docsAt_ = h.docsAt;
  index.lensAt_ = h.lensAt;
  index.termsAt_ = h.termsAt;
  index.postingsAt_ = h.postingsAt;
  index.namesAt_ = h.namesAt;
  index.strings_ = image.substr(h.stringsAt, h.stringsLen);
  index.meta_ = index.strings_.substr(h.metaAt, h.metaLen);
  index.avgLen_ = h.avgLen;
  return index;
}

KnowledgeIndex KnowledgeIndex::own(std::string image) {
  // The bytes move to their final heap place before the view is taken, so its pointers stay valid.
  // Copies of the index share them.
  auto bytes = std::make_shared<const std::string>(std::move(image));
  KnowledgeIndex index = view(*bytes);
  if (!index.image_.empty()) index.owned_ = std::move(bytes);
  return index;
}

template <typename T>
T KnowledgeIndex::row(uint32_t tableAt, size_t i) const {
  // Copying avoids reading through a misaligned pointer. The index is not checked here; callers
  // keep it below the table's count.
  T out;
  std::memcpy(&out, image_.data() + tableAt + i * sizeof(T), sizeof(T));
  return out;
}

std::string_view KnowledgeIndex::str(uint32_t at, uint32_t len) const {
  // Opening the image checks the tables but not the strings each row names, so a bad range is
  // caught here and reads as empty.
  if (uint64_t{at} + len > strings_.size()) return {};
  return strings_.substr(at, len);
}

KnowledgeDoc KnowledgeIndex::doc(size_t i) const {
  if (i >= docs_) return {};
  const auto e = row<ki::DocEntry>(docsAt_, i);
  return {str(e.tAt, e.tLen), str(e.kAt, e.kLen), str(e.uAt, e.uLen), str(e.xAt, e.xLen)};
}

template <typename T>
std::optional<T> KnowledgeIndex::lookup(uint32_t tableAt, uint32_t count,
                                        std::string_view key) const {
  // The table must be sorted by key in byte order; `hi` is exclusive. With keys a, c, e and key d,
  // the middle c moves lo to 2, e then moves hi to 2, and the search ends without a match.
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const auto e = row<T>(tableAt, mid);
    const int c = str(e.at, e.len).compare(key);
    if (c == 0) return e;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

std::optional<KnowledgeIndex::TermSpan> KnowledgeIndex::find(std::string_view term) const {
  const auto e = lookup<ki::TermEntry>(termsAt_, terms_, term);
  // Checking the span here lets search walk it without testing each posting's position.
  if (!e || uint64_t{e->first} + e->count > postings_) return std::nullopt;
  return TermSpan{e->first, e->count};
}

size_t KnowledgeIndex::postingCount(std::string_view term) const {
  auto span = find(term);
  return span ? span->count : 0;
}

std::optional<int32_t> KnowledgeIndex::titled(std::string_view lowerTitle) const {
  const auto e = lookup<ki::NameEntry>(namesAt_, names_, lowerTitle);
  if (!e || e->doc < 0 || static_cast<uint32_t>(e->doc) >= docs_) return std::nullopt;
  return e->doc;
}

std::vector<KnowledgeHit> KnowledgeIndex::search(std::string_view query, int limit) const {
  if (docs_ == 0 || limit < 1) return {};
  // Scores in a flat table by record, and the records scored in the order first met.
  std::vector<double> scores(docs_, 0.0);
  // A separate flag records the first meeting, so a score that is still zero cannot list a record
  // twice.
  std::vector<char> met(docs_, 0);
  std::vector<int32_t> scored;
  auto add = [&](int32_t doc, double v) {
    scores[static_cast<size_t>(doc)] += v;
    if (!met[static_cast<size_t>(doc)]) {
      met[static_cast<size_t>(doc)] = 1;
      scored.push_back(doc);
    }
  };

  const double n = static_cast<double>(docs_);
  const double avg = avgLen_;
  std::unordered_set<std::string> seen;
  for (std::string& term : tokens(query)) {
    auto span = find(term);
    // A word repeated in the query counts once. The term is moved into the set only after its
    // lookup succeeded, as find needs it intact.
    if (!span || !seen.insert(std::move(term)).second) continue;
    const double df = static_cast<double>(span->count);
    // The added 1 keeps the weight positive even for a term found in every record. Among 100
    // records a term in one weighs about 4.21, a term in all about 0.005.
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
    for (uint32_t i = span->first; i < span->first + span->count; ++i) {
      const auto p = row<ki::PostingEntry>(postingsAt_, i);
      // A posting that names no existing record is skipped, since it would index past the score
      // table.
      if (p.doc < 0 || static_cast<uint32_t>(p.doc) >= docs_) continue;
      const double tf = p.tf;
      const double len = row<float>(lensAt_, static_cast<size_t>(p.doc));
      // BM25 with k1 = 1.2 and b = 0.75. In a record of average length one occurrence gives 2.2 /
      // 2.2 = 1 times idf and three give 6.6 / 4.2, about 1.57, so repeats add less and less;
      // longer records score lower.
      add(p.doc, tf * idf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * len / avg)));
    }
  }

  auto bonus = [&](std::string_view name, double v) {
    // A title match can bring in a record that no query term reached.
    if (auto doc = titled(name)) add(*doc, v);
  };
  for (std::string_view word : nameWords(query)) {
    // Punctuation at the edges is dropped, so "Part.Touched." looks up "part.touched"; a word of
    // only dots and colons is skipped.
    size_t b = word.find_first_not_of(".:");
    if (b == std::string_view::npos) continue;
    size_t e = word.find_last_not_of(".:");
    std::string w = lowerCase(word.substr(b, e - b + 1));
    bonus(w, kTitleBonus);
    // The owner of a member: the part before the last "." and before the last ":".
    for (char sep : {'.', ':'}) {
      // For "a.b:c" the dot gives the owner "a" and the colon gives "a.b".
      size_t at = w.rfind(sep);
      if (at != std::string::npos && at > 0) bonus(std::string_view(w).substr(0, at), kOwnerBonus);
    }
  }

  std::vector<std::pair<int32_t, double>> ranked;
  ranked.reserve(scored.size());
  for (int32_t d : scored) {
    double score = scores[static_cast<size_t>(d)];
    // The factor covers the bonuses too: a term score of 4 with a title bonus becomes 29 * 1.15 =
    // 33.35.
    if (doc(static_cast<size_t>(d)).k != "guide") score *= kReferenceFactor;
    ranked.emplace_back(d, score);
  }
  auto better = [](const auto& a, const auto& b) {
    // Equal scores fall back to the lower record number, so the same query always ranks the same
    // way.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  size_t keep = std::min(ranked.size(), static_cast<size_t>(limit));
  // Only the first `keep` places are put in order, which is all that gets returned.
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(keep), ranked.end(),
                    better);
  std::vector<KnowledgeHit> hits;
  hits.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    hits.push_back({doc(static_cast<size_t>(ranked[i].first)), ranked[i].second});
  }
  return hits;
}

const KnowledgeIndex& knowledge() {
  // A local static is initialised once even when threads arrive together. A damaged index is
  // logged once and then serves as an empty one, so searches find nothing.
  static const auto* index = [] {
    auto* opened = new KnowledgeIndex(KnowledgeIndex::view(docsCorpus().index));  // never freed
    if (!opened->ok()) logf("[docs] the documentation index of this build is damaged");
    return opened;
  }();
  return *index;
}

std::string_view knowledgeMeta() { return knowledge().meta(); }

std::string robloxDocs(const KnowledgeIndex& index, std::string_view query, int64_t k) {
  // A count outside 1 to 8 becomes 5 rather than the nearest bound: 20 gives 5, not 8.
  int limit = k >= 1 && k <= 8 ? static_cast<int>(k) : 5;
  auto hits = index.search(query, limit);
  if (hits.empty()) return std::string(kNoDocsMatch);
  std::string out;
  for (const KnowledgeHit& h : hits) {
    // The divider goes before every entry but the first, so none trails at the end.
    if (!out.empty()) out += "\n\n---\n\n";
    out.append("[").append(h.doc.k).append("] ").append(h.doc.u).append("\n");
    out += cutText(h.doc.x, kMaxShownText);
  }
  return out;
}

std::string robloxDocs(std::string_view query, int64_t k) {
  return robloxDocs(knowledge(), query, k);
}

}  // namespace tavrin
