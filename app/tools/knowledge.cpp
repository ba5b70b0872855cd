/*
 * Builds an inverted index from a gzip corpus with one JSON record per line, and answers text
 * queries from it with BM25 ranking. buildKnowledgeIndex numbers the records by their position in
 * docs, and the postings, lengths and name map all refer to that number. search sums term scores,
 * adds bonuses for names in the query and returns pointers into docs, which robloxDocs turns into
 * the reply text. knowledge() holds the one index shared by the process, so pointers into it stay
 * valid.
 */
#include "tools/knowledge.h"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_set>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "tools/docs_corpus.h"
#include "tools/gzip_lines.h"
#include "tools/tokens.h"

namespace tavrin {

const std::string_view kNoDocsMatch =
    "No matches in the offline Roblox docs. Try different keywords (class or method names work "
    "best).";

namespace {

constexpr size_t kMaxLine = 8 << 20;
// Added to the record whose whole title equals a query word, ignoring case. "Part.Touched" gives
// 25 to the title "part.touched" and 6 to the title "part".
constexpr double kTitleBonus = 25;
constexpr double kOwnerBonus = 6;
// Multiplies the finished score of records that are not guides, bonuses included, so an exact
// title match there is worth 25 * 1.15 = 28.75.
constexpr double kReferenceFactor = 1.15;
// Applies to each hit separately, not to the whole reply.
constexpr size_t kMaxShownText = 1800;

std::atomic<int> gBuilds{0};

// A record from one line, or false when the line is not a JSON object.
bool decodeDoc(std::string_view line, KnowledgeDoc& doc) {
  auto json = parseJSON(line);
  if (!json || !json->is_object()) return false;
  readString(*json, "t", doc.t);
  readString(*json, "k", doc.k);
  readString(*json, "u", doc.u);
  readString(*json, "x", doc.x);
  return true;
}

// Query words for the name bonuses: runs of letters, digits, "." and ":".
std::vector<std::string_view> nameWords(std::string_view q) {
  // The words are views into `q`, so they are valid only as long as the caller's text.
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < q.size()) {
    utf8proc_int32_t cp = -1;
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(q.data() + i);
    utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(q.size() - i), &cp);
    // A byte that is not valid UTF-8 is stepped over alone and ends the current word, so the loop
    // always moves forward.
    size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    bool keep = false;
    if (n > 0) {
      auto cat = utf8proc_category(cp);
      keep = cp == '.' || cp == ':' || cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
             cat == UTF8PROC_CATEGORY_LT || cat == UTF8PROC_CATEGORY_LM ||
             cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND;
    }
    if (keep && start == std::string_view::npos) start = i;
    if (!keep && start != std::string_view::npos) {
      words.push_back(q.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += len;
  }
  // A word that runs to the end of the text has no separator after it to close it.
  if (start != std::string_view::npos) words.push_back(q.substr(start));
  return words;
}

}  // namespace

KnowledgeIndex buildKnowledgeIndex(std::string_view gz) {
  KnowledgeIndex index;
  std::unordered_map<std::string, float> weights;  // one record's terms, reused
  auto onLine = [&](std::string_view line) {
    KnowledgeDoc doc;
    if (!decodeDoc(line, doc)) return;
    // The meta record takes no position, so it can't be found by a search.
    if (doc.k == "meta") {
      index.meta = std::move(doc.x);
      return;
    }
    auto pos = static_cast<int32_t>(index.docs.size());
    weights.clear();
    // A title term weighs three times a text term: once in the title and twice in the text gives 3
    // + 2 = 5.
    for (std::string& t : tokens(doc.t)) weights[std::move(t)] += 3;
    std::vector<std::string> text = tokens(doc.x);
    for (std::string& t : text) weights[std::move(t)] += 1;
    // `weights` has one entry per term, so a record appears at most once in a term's list, and
    // search can take the list's size as the number of records with that term.
    for (auto& [term, w] : weights) index.post[term].push_back({pos, w});
    // The extra 1 keeps the average above zero even when no record has text; search divides by it.
    index.lens.push_back(static_cast<float>(text.size() + 1));
    // Must come before the move of `doc` below. When titles repeat, the last record owns the name.
    index.byName[lowerCase(doc.t)] = pos;
    index.docs.push_back(std::move(doc));
  };
  auto r = forEachGzipLine(gz, kMaxLine, onLine);
  // Records indexed before a read error stay in the index. An empty corpus is not logged.
  if (!r && !gz.empty()) logf("[docs] reading the documentation corpus: {}", r.error().message());
  if (!index.lens.empty()) {
    double sum = 0;
    for (float l : index.lens) sum += l;
    index.avgLen = static_cast<float>(sum / static_cast<double>(index.lens.size()));
  }
  return index;
}

std::vector<KnowledgeHit> KnowledgeIndex::search(std::string_view query, int limit) const {
  if (docs.empty() || limit < 1) return {};
  std::unordered_map<int32_t, double> scores;

  const double n = static_cast<double>(docs.size());
  const double avg = avgLen;
  std::unordered_set<std::string> seen;
  for (std::string& term : tokens(query)) {
    auto it = post.find(term);
    // A word repeated in the query counts once.
    if (it == post.end() || !seen.insert(std::move(term)).second) continue;
    const auto& list = it->second;
    double df = static_cast<double>(list.size());
    // The + 1 inside the logarithm keeps the weight positive even for a term in every record: with
    // n = df = 10 it is log(0.5 / 10.5 + 1), about 0.047.
    double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
    for (const Posting& p : list) {
      double tf = p.tf;
      double len = lens[static_cast<size_t>(p.doc)];
      // BM25 with k1 = 1.2 and b = 0.75. At average length a weight of 1 gives 1 * idf and a
      // weight of 3 about 1.57 * idf; longer records score less.
      scores[p.doc] += tf * idf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * len / avg));
    }
  }

  auto bonus = [&](std::string_view name, double add) {
    auto it = byName.find(std::string(name));
    // Creates the score if there is none, so a name alone can bring in a record that no term
    // matched.
    if (it != byName.end()) scores[it->second] += add;
  };
  for (std::string_view word : nameWords(query)) {
    // Drops sentence punctuation: "Part." is looked up as "part", and a lone ":" is skipped.
    size_t b = word.find_first_not_of(".:");
    if (b == std::string_view::npos) continue;
    size_t e = word.find_last_not_of(".:");
    std::string w = lowerCase(word.substr(b, e - b + 1));
    bonus(w, kTitleBonus);
    // The owner of a member: the part before the last "." and before the last ":".
    for (char sep : {'.', ':'}) {
      // Each separator is tried on the whole word: "a.b:c" gives the owners "a" and "a.b".
      size_t at = w.rfind(sep);
      if (at != std::string::npos && at > 0) bonus(std::string_view(w).substr(0, at), kOwnerBonus);
    }
  }

  std::vector<std::pair<int32_t, double>> ranked(scores.begin(), scores.end());
  for (auto& [doc, score] : ranked) {
    if (docs[static_cast<size_t>(doc)].k != "guide") score *= kReferenceFactor;
  }
  auto better = [](const auto& a, const auto& b) {
    // Equal scores go by record position; otherwise their order would depend on the hash map's.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  size_t keep = std::min(ranked.size(), static_cast<size_t>(limit));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(keep), ranked.end(),
                    better);
  std::vector<KnowledgeHit> hits;
  hits.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    // Points into `docs`, so a hit must not outlive the index.
    hits.push_back({&docs[static_cast<size_t>(ranked[i].first)], ranked[i].second});
  }
  return hits;
}

const KnowledgeIndex& knowledge() {
  // The function-local static is the once-guard: concurrent first callers wait for the build.
  static const auto* index = [] {
    // Inside the initializer, so it counts builds and not calls.
    gBuilds.fetch_add(1, std::memory_order_relaxed);
    return new KnowledgeIndex(buildKnowledgeIndex(docsCorpus().gz));  // never freed
  }();
  return *index;
}

int knowledgeBuildsForTest() { return gBuilds.load(std::memory_order_relaxed); }

std::string robloxDocs(const KnowledgeIndex& index, std::string_view query, int64_t k) {
  // A `k` outside 1 to 8 becomes 5 and is not clamped: 0 and 9 both give 5.
  int limit = k >= 1 && k <= 8 ? static_cast<int>(k) : 5;
  auto hits = index.search(query, limit);
  if (hits.empty()) return std::string(kNoDocsMatch);
  std::string out;
  for (const KnowledgeHit& h : hits) {
    if (!out.empty()) out += "\n\n---\n\n";
    out += "[" + h.doc->k + "] " + h.doc->u + "\n";
    out += cutText(h.doc->x, kMaxShownText);
  }
  return out;
}

std::string robloxDocs(std::string_view query, int64_t k) {
  return robloxDocs(knowledge(), query, k);
}

}  // namespace tavrin
