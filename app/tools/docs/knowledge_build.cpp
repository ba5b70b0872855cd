#include "tools/docs/knowledge_build.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "tools/docs/gzip_lines.h"
#include "tools/docs/knowledge_image.h"
#include "tools/docs/tokens.h"

namespace tavrin {

namespace {

namespace ki = knowledge_image;

constexpr size_t kMaxLine = 8 << 20;

struct DocRecord {
  std::string t, k, u, x;
};

// A record from one line, or false when the line is not a JSON object.
bool decodeDoc(std::string_view line, DocRecord& doc) {
  auto json = parseJSON(line);
  if (!json || !json->is_object()) return false;
  readString(*json, "t", doc.t);
  readString(*json, "k", doc.k);
  readString(*json, "u", doc.u);
  readString(*json, "x", doc.x);
  return true;
}

struct Posting {
  int32_t doc;
  float tf;
};

// The postings of one share of the records. Terms get small numbers, so that a record's weights
// add up in a flat list instead of a map per record.
struct SharePostings {
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<std::vector<Posting>> lists;  // by term number, in record order
};

// Terms, postings and lengths of docs[from, to): 3 per title token and 1 per text token.
void indexRange(const std::vector<DocRecord>& docs, size_t from, size_t to, SharePostings& out,
                std::vector<float>& lens) {
  std::vector<int32_t> slot;                    // term number -> place in `acc`, or -1
  std::vector<std::pair<uint32_t, float>> acc;  // one record's terms and weights
  auto add = [&](std::string& term, float w) {
    auto [it, fresh] =
        out.ids.try_emplace(std::move(term), static_cast<uint32_t>(out.lists.size()));
    if (fresh) {
      out.lists.emplace_back();
      slot.push_back(-1);
    }
    uint32_t id = it->second;
    if (slot[id] < 0) {
      slot[id] = static_cast<int32_t>(acc.size());
      acc.emplace_back(id, w);
    } else {
      acc[static_cast<size_t>(slot[id])].second += w;
    }
  };
  for (size_t i = from; i < to; ++i) {
    for (std::string& t : tokens(docs[i].t)) add(t, 3);
    std::vector<std::string> text = tokens(docs[i].x);
    for (std::string& t : text) add(t, 1);
    auto pos = static_cast<int32_t>(i);
    for (auto [id, w] : acc) {
      out.lists[id].push_back({pos, w});
      slot[id] = -1;
    }
    acc.clear();
    lens[i] = static_cast<float>(text.size() + 1);
  }
}

// Runs work(0) .. work(count - 1), each on a thread of its own but the first, and waits for all.
void onThreads(size_t count, const std::function<void(size_t)>& work) {
  std::vector<std::thread> running;
  for (size_t w = 1; w < count; ++w) {
    try {
      running.push_back(startThread([&work, w] { work(w); }));
    } catch (const std::system_error&) {
      work(w);  // no thread to be had: this share on this thread
    }
  }
  work(0);
  for (std::thread& t : running) t.join();
}

// Appends tables to the image, each at a multiple of 4 bytes.
class ImageWriter {
 public:
  template <typename T>
  uint32_t table(const std::vector<T>& rows) {
    static_assert(alignof(T) <= 4 && sizeof(T) % 4 == 0);
    const size_t at = out_.size();
    out_.resize(at + rows.size() * sizeof(T));
    if (!rows.empty()) std::memcpy(out_.data() + at, rows.data(), rows.size() * sizeof(T));
    return offset(at);
  }
  uint32_t bytes(std::string_view s) {
    const size_t at = out_.size();
    out_.append(s);
    out_.resize((out_.size() + 3) & ~size_t{3});
    return offset(at);
  }
  std::string& out() { return out_; }
  bool tooLarge() const { return tooLarge_; }

 private:
  uint32_t offset(size_t at) {
    if (out_.size() > std::numeric_limits<uint32_t>::max()) tooLarge_ = true;
    return static_cast<uint32_t>(at);
  }
  std::string out_;
  bool tooLarge_ = false;
};

// The string table: texts one after another, the same text stored once (kinds repeat).
class Strings {
 public:
  std::pair<uint32_t, uint32_t> add(std::string_view s) {
    auto [it, fresh] = seen_.try_emplace(std::string(s), 0);
    if (fresh) {
      it->second = blob_.size();
      blob_.append(s);
    }
    return {static_cast<uint32_t>(it->second), static_cast<uint32_t>(s.size())};
  }
  // Long texts are rarely repeated: they are appended without a look-up.
  std::pair<uint32_t, uint32_t> append(std::string_view s) {
    const size_t at = blob_.size();
    blob_.append(s);
    return {static_cast<uint32_t>(at), static_cast<uint32_t>(s.size())};
  }
  const std::string& blob() const { return blob_; }

 private:
  std::string blob_;
  std::unordered_map<std::string, size_t> seen_;
};

}  // namespace

Result<std::string> buildKnowledgeImage(std::string_view gz, size_t threads) {
  // The lines, one after another in one buffer.
  std::string text;
  std::vector<std::pair<size_t, size_t>> lines;  // offset and length in `text`
  auto r = forEachGzipLine(gz, kMaxLine, [&](std::string_view l) {
    lines.emplace_back(text.size(), l.size());
    text.append(l);
  });
  if (!r && !gz.empty()) logf("[docs] reading the documentation corpus: {}", r.error().message());

  size_t workers = threads;
  if (workers == 0) {
    workers =
        lines.size() < 2048 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  }
  workers = std::clamp<size_t>(workers, 1, std::max<size_t>(lines.size(), 1));

  // Decoding and tokenizing are most of the work: both run over contiguous shares of the records
  // on several threads. Postings are then appended share by share, so every list stays in record
  // order: the same index as one pass over the records.
  std::vector<DocRecord> decoded(lines.size());
  std::vector<char> isDoc(lines.size(), 0);
  onThreads(workers, [&](size_t w) {
    for (size_t i = lines.size() * w / workers; i < lines.size() * (w + 1) / workers; ++i) {
      isDoc[i] =
          decodeDoc(std::string_view(text).substr(lines[i].first, lines[i].second), decoded[i]);
    }
  });
  std::vector<DocRecord> docs;
  std::string meta;
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (!isDoc[i]) continue;
    if (decoded[i].k == "meta") {
      meta = std::move(decoded[i].x);
    } else {
      docs.push_back(std::move(decoded[i]));
    }
  }
  decoded = {};
  text = {};

  const size_t n = docs.size();
  std::vector<float> lens(n);
  workers = std::min(workers, std::max<size_t>(n, 1));
  std::vector<SharePostings> parts(workers);
  onThreads(workers, [&](size_t w) {
    indexRange(docs, n * w / workers, n * (w + 1) / workers, parts[w], lens);
  });
  std::unordered_map<std::string, std::vector<Posting>> post;
  post.reserve(parts.empty() ? 0 : parts[0].ids.size() * 2);
  for (SharePostings& part : parts) {
    for (auto& [term, id] : part.ids) {
      auto& list = part.lists[id];
      auto& dst = post[term];
      if (dst.empty()) {
        dst = std::move(list);
      } else {
        dst.insert(dst.end(), list.begin(), list.end());
      }
    }
  }
  parts = {};

  Strings strings;
  ki::Header h{};
  std::memcpy(h.magic, ki::kMagic, sizeof h.magic);
  std::tie(h.metaAt, h.metaLen) = strings.add(meta);

  std::vector<ki::DocEntry> docRows(n);
  for (size_t i = 0; i < n; ++i) {
    ki::DocEntry& e = docRows[i];
    std::tie(e.tAt, e.tLen) = strings.append(docs[i].t);
    std::tie(e.kAt, e.kLen) = strings.add(docs[i].k);
    std::tie(e.uAt, e.uLen) = strings.append(docs[i].u);
    std::tie(e.xAt, e.xLen) = strings.append(docs[i].x);
  }

  std::vector<const std::string*> terms;
  terms.reserve(post.size());
  for (const auto& [term, list] : post) terms.push_back(&term);
  std::sort(terms.begin(), terms.end(), [](auto* a, auto* b) { return *a < *b; });
  std::vector<ki::TermEntry> termRows;
  std::vector<ki::PostingEntry> postingRows;
  termRows.reserve(terms.size());
  for (const std::string* term : terms) {
    const auto& list = post.at(*term);
    ki::TermEntry e{};
    std::tie(e.at, e.len) = strings.append(*term);
    e.first = static_cast<uint32_t>(postingRows.size());
    e.count = static_cast<uint32_t>(list.size());
    for (const Posting& p : list) postingRows.push_back({p.doc, p.tf});
    termRows.push_back(e);
  }
  post = {};

  // Lower-cased title -> its last record, sorted by the title's bytes.
  std::unordered_map<std::string, int32_t> byName;
  byName.reserve(n);
  for (size_t i = 0; i < n; ++i) byName[lowerCase(docs[i].t)] = static_cast<int32_t>(i);
  std::vector<std::pair<std::string, int32_t>> names(byName.begin(), byName.end());
  std::sort(names.begin(), names.end());
  std::vector<ki::NameEntry> nameRows;
  nameRows.reserve(names.size());
  for (const auto& [name, doc] : names) {
    ki::NameEntry e{};
    std::tie(e.at, e.len) = strings.append(name);
    e.doc = doc;
    nameRows.push_back(e);
  }

  if (n > 0) {
    double sum = 0;
    for (float l : lens) sum += l;
    h.avgLen = static_cast<float>(sum / static_cast<double>(n));
  }
  h.docs = static_cast<uint32_t>(n);
  h.terms = static_cast<uint32_t>(termRows.size());
  h.postings = static_cast<uint32_t>(postingRows.size());
  h.names = static_cast<uint32_t>(nameRows.size());

  ImageWriter w;
  w.out().resize(sizeof h);  // the header last, once the offsets are known
  h.docsAt = w.table(docRows);
  h.lensAt = w.table(lens);
  h.termsAt = w.table(termRows);
  h.postingsAt = w.table(postingRows);
  h.namesAt = w.table(nameRows);
  h.stringsAt = w.bytes(strings.blob());
  h.stringsLen = static_cast<uint32_t>(strings.blob().size());
  if (w.tooLarge() || strings.blob().size() > std::numeric_limits<uint32_t>::max() ||
      postingRows.size() > std::numeric_limits<uint32_t>::max()) {
    return fail(ErrorCode::kTooLarge, "documentation index over 4 GiB");
  }
  std::memcpy(w.out().data(), &h, sizeof h);
  return std::move(w.out());
}

}  // namespace tavrin
