#include "agent/instant/answer_memory.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_start.h"
#include "base/unicode_text.h"
#include "platform/dir_files.h"
#include "store/data_dir.h"
#include "store/stored_file.h"

namespace tavrin {
namespace {

constexpr size_t kMaxAnswers = 1500;
constexpr size_t kMaxQuestionBytes = 2000;
constexpr size_t kMinAnswerBytes = 40;
constexpr size_t kStoredQuestion = 600;
constexpr size_t kStoredAnswer = 2400;
constexpr double kReplaceAbove = 0.9;
constexpr double kRecallFrom = 0.6;

constexpr std::array<std::string_view, 16> kStopWords = {
    "the",  "and",  "for",  "you",    "can",   "how",   "what", "with",
    "that", "this", "make", "please", "could", "would", "want", "need"};

const char* const kRecallLead =
    "\n\nFrom your memory, a good past answer to a similar question (reuse what fits this "
    "question, fix anything that doesn't, never copy blindly):\nQ: ";

// A stored entry with its words (as ids of the dictionary) and its JSON text, so a rewrite only
// joins texts and a match only compares numbers.
struct Entry {
  SavedAnswer answer;
  std::vector<uint32_t> ids;  // sorted, without repeats
  std::string json;
};

// The file as last read or written.
struct Memory {
  std::string path;  // the file this describes; empty: nothing read yet
  bool onDisk = false;
  DirFile seen;         // its identity, size and time when read or written
  bool broken = false;  // it did not decode: keep a copy before replacing it
  bool dirty = false;   // changed since written: a background write is on its way
  std::vector<Entry> entries;
  std::unordered_map<std::string, uint32_t> dict;
};

std::mutex& answersMu() {
  static auto* mu = new std::mutex;  // never freed: used until the process ends
  return *mu;
}

// Guarded by answersMu().
Memory& memory() {
  static auto* m = new Memory;
  return *m;
}

// The background write of a recall's count. Guarded by answersMu().
struct Writer {
  bool queued = false;
  bool now = false;              // write without waiting out the delay
  std::condition_variable wake;  // notified to cut the delay short
  std::condition_variable idle;  // notified when a queued write has run
};

// How long a recall's count waits before the file is rewritten, so recalls close together share
// one write and none waits behind another's write.
constexpr auto kWriteDelay = std::chrono::seconds(1);

Writer& writer() {
  static auto* w = new Writer;  // never freed, like the mutex
  return *w;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isWordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

Json answerToJSON(const SavedAnswer& a) {
  Json j = Json::object();
  j["q"] = a.q;
  j["a"] = a.a;
  j["src"] = a.src;
  j["t"] = a.t;
  j["uses"] = a.uses;
  if (!a.msg_id.empty()) j["msg_id"] = a.msg_id;
  return j;
}

SavedAnswer answerFromJSON(const Json& j) {
  SavedAnswer a;
  readString(j, "q", a.q);
  readString(j, "a", a.a);
  readString(j, "src", a.src);
  readInt(j, "t", a.t);
  readInt(j, "uses", a.uses);
  readString(j, "msg_id", a.msg_id);
  return a;
}

std::vector<uint32_t> idsLocked(Memory& m, const WordSet& ws, bool add) {
  std::vector<uint32_t> ids;
  ids.reserve(ws.size());
  for (const std::string& w : ws) {
    auto it = m.dict.find(w);
    if (it != m.dict.end()) {
      ids.push_back(it->second);
    } else if (add) {
      const auto id = static_cast<uint32_t>(m.dict.size());
      m.dict.emplace(w, id);
      ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Entry entryLocked(Memory& m, SavedAnswer a) {
  Entry e;
  e.ids = idsLocked(m, words(a.q), true);
  e.json = toJSON(answerToJSON(a));
  e.answer = std::move(a);
  return e;
}

// `query` holds the ids of the known words of a set of `querySize` words.
double idSimilarity(const std::vector<uint32_t>& a, const std::vector<uint32_t>& query,
                    size_t querySize) {
  size_t common = 0;
  for (size_t i = 0, j = 0; i < a.size() && j < query.size();) {
    if (a[i] < query[j]) {
      ++i;
    } else if (query[j] < a[i]) {
      ++j;
    } else {
      ++common;
      ++i;
      ++j;
    }
  }
  if (common < 2) return 0;
  return static_cast<double>(common) / static_cast<double>(std::min(a.size(), querySize));
}

bool sameFile(const DirFile& a, const DirFile& b) {
  return a.inode == b.inode && a.size == b.size && a.mtimeNs == b.mtimeNs;
}

void resetLocked(Memory& m, const std::string& path) {
  m = Memory();
  m.path = path;
}

// Brings memory() up to date with the file. Errors: the file exists but cannot be read (memory()
// is then not to be written out).
Result<void> loadLocked(const std::string& path) {
  Memory& m = memory();
  auto st = statRegularFile(path);
  if (!st && !st.error().is(ErrorCode::kNotFound)) return fail(st.error());
  if (!st) {
    resetLocked(m, path);
    return {};
  }
  if (m.path == path && m.onDisk && sameFile(m.seen, *st)) return {};
  auto text = readStoredFile(path, kAnswersFileLimit);
  if (!text) {
    if (!text.error().is(ErrorCode::kNotFound)) return fail(text.error());
    resetLocked(m, path);
    return {};
  }
  resetLocked(m, path);
  m.onDisk = true;
  m.seen = *st;
  auto json = parseJSON(*text);
  // An entry that is not a record would be dropped by the next write: the file is broken.
  if (!json || !json->is_array() ||
      !std::all_of(json->begin(), json->end(), [](const Json& e) { return e.is_object(); })) {
    m.broken = true;
    logf("[answers] {} does not decode as a list of answers; reading it as empty", path);
    return {};
  }
  m.entries.reserve(json->size());
  for (const Json& e : *json) m.entries.push_back(entryLocked(m, answerFromJSON(e)));
  return {};
}

// Writes memory() (its newest 1500 entries) to the file. Failures are logged, and the next call
// reads the file again.
void storeLocked() {
  Memory& m = memory();
  if (m.entries.size() > kMaxAnswers) {
    m.entries.erase(m.entries.begin(),
                    m.entries.begin() + static_cast<ptrdiff_t>(m.entries.size() - kMaxAnswers));
  }
  size_t bytes = 2;
  for (const Entry& e : m.entries) bytes += e.json.size() + 1;
  std::string data;
  data.reserve(bytes);
  data += '[';
  for (size_t i = 0; i < m.entries.size(); ++i) {
    if (i > 0) data += ',';
    data += m.entries[i].json;
  }
  data += ']';
  if (m.broken) {
    auto kept = keepBrokenCopy(m.path);
    if (!kept && !kept.error().is(ErrorCode::kNotFound)) {
      logf("[answers] keeping the broken {}: {}", m.path, kept.error().message());
      m.path.clear();
      return;
    }
  }
  if (auto ok = writeFileAtomic(m.path, data); !ok) {
    logf("[answers] {}", ok.error().message());
    m.path.clear();
    return;
  }
  m.broken = false;
  m.dirty = false;
  auto st = statRegularFile(m.path);
  m.onDisk = st.has_value();
  if (st) {
    m.seen = *st;
  } else {
    m.path.clear();
  }
}

std::string answersPath() { return pathIn({"answers.json"}); }

// Writes memory() out on a thread of its own after kWriteDelay, so a recall does not wait for the
// rewrite of the whole file. Recalls made in the meantime go out in the same write. A file changed
// by someone else in the meantime wins: it is read again and the pending counts dropped.
void queueWriteLocked() {
  memory().dirty = true;
  Writer& w = writer();
  if (w.queued) return;
  w.queued = true;
  try {
    startThread([] {
      std::unique_lock lock(answersMu());
      writer().wake.wait_for(lock, kWriteDelay, [] { return writer().now; });
      if (auto ok = loadLocked(answersPath()); !ok) {
        logf("[answers] {}", ok.error().message());
      } else if (memory().dirty) {
        storeLocked();
      }
      writer().queued = false;
      writer().now = false;
      writer().idle.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    w.queued = false;
    storeLocked();
  }
}

}  // namespace

WordSet words(std::string_view text) {
  const std::string low = lowerCase(text);
  WordSet out;
  size_t i = 0;
  while (i < low.size()) {
    if (!isWordByte(low[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < low.size() && isWordByte(low[j])) ++j;
    std::string run = low.substr(i, j - i);
    i = j;
    if (run.size() <= 2 ||
        std::find(kStopWords.begin(), kStopWords.end(), run) != kStopWords.end()) {
      continue;
    }
    if (run.size() > 4 && run.back() == 's' && run[run.size() - 2] != 's') run.pop_back();
    out.push_back(std::move(run));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

double similarity(const WordSet& a, const WordSet& b) {
  std::vector<std::string> common;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
  if (common.size() < 2) return 0;
  return static_cast<double>(common.size()) / static_cast<double>(std::min(a.size(), b.size()));
}

void rememberAnswer(std::string_view question, std::string_view answer, std::string_view source,
                    std::string_view messageID) {
  const std::string_view q = trimSpace(question);
  const std::string_view a = trimSpace(answer);
  if (q.size() > kMaxQuestionBytes || a.size() < kMinAnswerBytes) return;
  const WordSet qWords = words(q);
  if (qWords.size() < 2) return;

  std::lock_guard lock(answersMu());
  const std::string path = answersPath();
  if (auto ok = loadLocked(path); !ok) {
    logf("[answers] {}", ok.error().message());
    return;
  }
  Memory& m = memory();
  const std::vector<uint32_t> ids = idsLocked(m, qWords, false);
  auto same = std::find_if(m.entries.begin(), m.entries.end(), [&](const Entry& e) {
    return idSimilarity(e.ids, ids, qWords.size()) > kReplaceAbove;
  });
  if (same != m.entries.end()) m.entries.erase(same);
  SavedAnswer saved{.q = toValidUTF8(cutText(q, kStoredQuestion)),
                    .a = toValidUTF8(a.substr(0, kStoredAnswer)),
                    .src = std::string(source),
                    .t = unixNow(),
                    .uses = 0,
                    .msg_id = std::string(messageID)};
  m.entries.push_back(entryLocked(m, std::move(saved)));
  storeLocked();
}

void forgetAnswer(std::string_view messageID) {
  if (messageID.empty()) return;
  std::lock_guard lock(answersMu());
  if (auto ok = loadLocked(answersPath()); !ok) {
    logf("[answers] {}", ok.error().message());
    return;
  }
  Memory& m = memory();
  auto it = std::find_if(m.entries.begin(), m.entries.end(),
                         [&](const Entry& e) { return e.answer.msg_id == messageID; });
  if (it == m.entries.end()) return;
  m.entries.erase(it);
  storeLocked();
}

std::string recallAnswer(std::string_view question) {
  const WordSet qWords = words(question);
  if (qWords.size() < 2) return "";

  std::lock_guard lock(answersMu());
  if (auto ok = loadLocked(answersPath()); !ok) {
    logf("[answers] {}", ok.error().message());
    return "";
  }
  Memory& m = memory();
  const std::vector<uint32_t> ids = idsLocked(m, qWords, false);
  Entry* best = nullptr;
  double bestScore = 0;
  for (Entry& e : m.entries) {
    const double s = idSimilarity(e.ids, ids, qWords.size());
    if (best == nullptr || s > bestScore) {
      best = &e;
      bestScore = s;
    }
  }
  if (best == nullptr || bestScore < kRecallFrom) return "";
  ++best->answer.uses;
  best->json = toJSON(answerToJSON(best->answer));
  std::string note = kRecallLead + best->answer.q + "\nA: " + best->answer.a;
  queueWriteLocked();
  return note;
}

void waitAnswerWritesForTest() {
  std::unique_lock lock(answersMu());
  if (!writer().queued) return;
  writer().now = true;
  writer().wake.notify_all();
  writer().idle.wait(lock, [] { return !writer().queued; });
}

Result<std::vector<SavedAnswer>> loadAnswers() {
  std::lock_guard lock(answersMu());
  if (auto ok = loadLocked(answersPath()); !ok) return fail(ok.error());
  std::vector<SavedAnswer> out;
  out.reserve(memory().entries.size());
  for (const Entry& e : memory().entries) out.push_back(e.answer);
  return out;
}

}  // namespace tavrin
