/*
 * Stores failed tool calls and the lessons drawn from them in two JSON files, and turns the newest
 * lessons into a text block. Each change takes growthMu(), reads the whole list, edits it and
 * writes it back, so changes from several threads are not lost. The locked read and write also
 * serve the growth state: the read reports a damaged file as empty with a flag, and the flag must
 * reach the write, which then keeps a copy first.
 */
#include "agent/request/lessons.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "agent/request/growth_internal.h"
#include "base/ids.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "store/data_dir.h"
#include "store/stored_file.h"
#include "tools/docs/tokens.h"

namespace tavrin {

// The names are the keys in the stored file and serve both directions: after a renaming, values
// stored under the old key are no longer found.
template <>
struct JsonFields<Failure> {
  static constexpr Field<Failure> kList[] = {
      field<&Failure::time>("time"),
      field<&Failure::tool>("tool"),
      field<&Failure::input>("input"),
      field<&Failure::error>("error"),
  };
};

template <>
struct JsonFields<Lesson> {
  static constexpr Field<Lesson> kList[] = {
      field<&Lesson::id>("id"),         field<&Lesson::text>("text"),
      field<&Lesson::source>("source"), field<&Lesson::created>("created"),
      field<&Lesson::uses>("uses"),
  };
};

namespace {

constexpr size_t kMaxFailures = 300;
constexpr size_t kMaxLessons = 60;

std::string failuresPath() { return pathIn({"failures.json"}); }
std::string lessonsPath() { return pathIn({"lessons.json"}); }

Failure failureFromJSON(const Json& j) { return recordFromJSON<Failure>(j); }

Lesson lessonFromJSON(const Json& j) { return recordFromJSON<Lesson>(j); }

std::vector<Lesson> lessonsOf(const Json& items) {
  std::vector<Lesson> out;
  for (const Json& e : items) {
    if (e.is_object()) out.push_back(lessonFromJSON(e));
  }
  return out;
}

Json lessonsJSON(const std::vector<Lesson>& lessons) {
  Json a = Json::array();
  for (const Lesson& l : lessons) a.push_back(lessonToJSON(l));
  return a;
}

// The lesson text as addLessons keeps it.
std::string_view cleanLesson(std::string_view t) {
  // Loops because markers can be mixed: "- • Check the path" loses the dash, the space, the bullet
  // and the next space in turn. The bullet takes several bytes in UTF-8, hence its own length.
  while (true) {
    if (t.starts_with("-") || t.starts_with("*") || t.starts_with(" ")) {
      t.remove_prefix(1);
    } else if (t.starts_with("•")) {
      t.remove_prefix(std::string_view("•").size());
    } else {
      break;
    }
  }
  return trimSpace(t);
}

}  // namespace

std::mutex& growthMu() {
  static auto* mu = new std::mutex;  // never freed: used until the process ends
  return *mu;
}

GrowthFile readGrowthFileLocked(const std::string& path, const Json& empty) {
  GrowthFile f;
  auto text = readStoredFile(path, kSmallFileLimit);
  if (!text) {
    // Only a missing file counts as empty. Any other read error leaves the value unset, which
    // tells callers not to write.
    if (text.error().is(ErrorCode::kNotFound)) {
      f.value = empty;
    } else {
      f.error = text.error();
    }
    return f;
  }
  auto json = parseJSON(*text);
  // A list entry that is not a record would be dropped by the next write: the file is broken.
  const bool records =
      json && (!json->is_array() || std::all_of(json->begin(), json->end(),
                                                [](const Json& e) { return e.is_object(); }));
  if (json && json->type() == empty.type() && records) {
    f.value = std::move(*json);
  } else if (json && json->is_null()) {
    f.value = empty;
  } else {
    f.value = empty;
    f.broken = true;
    logf("[grow] {} does not decode; reading it as empty", path);
  }
  return f;
}

Result<void> writeGrowthFileLocked(const std::string& path, const Json& value, bool broken) {
  if (broken) {
    auto kept = keepBrokenCopy(path);
    // A file that has vanished leaves nothing to keep, so the write goes on. Any other failed copy
    // stops here, before the only copy of the data is replaced.
    if (!kept && !kept.error().is(ErrorCode::kNotFound)) return fail(kept.error());
    if (kept) logf("[grow] kept the file that did not decode as {}", *kept);
  }
  return writeJSON(path, value);
}

Json failureToJSON(const Failure& f) { return fieldsToJSON(f); }

Json lessonToJSON(const Lesson& l) { return fieldsToJSON(l); }

void recordFailure(std::string_view tool, std::string_view input, std::string_view result) {
  // Built before the lock is taken, so the lock covers only the work on the file.
  Failure f{growthNow(), std::string(tool), cutText(input, 400), cutText(result, 400)};
  std::lock_guard lock(growthMu());
  GrowthFile file = readGrowthFileLocked(failuresPath(), Json::array());
  if (!file.value) return;  // logged by the read
  Json& items = *file.value;
  items.push_back(failureToJSON(f));
  if (items.size() > kMaxFailures) {
    // New entries go to the end, so the front holds the oldest: with 301 entries the first one
    // goes.
    items.erase(items.begin(), items.begin() + static_cast<ptrdiff_t>(items.size() - kMaxFailures));
  }
  if (auto w = writeGrowthFileLocked(failuresPath(), items, file.broken); !w) {
    logf("[grow] saving a failure: {}", w.error().message());
  }
}

std::vector<Failure> loadFailures() {
  std::lock_guard lock(growthMu());
  GrowthFile file = readGrowthFileLocked(failuresPath(), Json::array());
  std::vector<Failure> out;
  if (!file.value) return out;
  for (const Json& e : *file.value) {
    if (e.is_object()) out.push_back(failureFromJSON(e));
  }
  return out;
}

std::vector<Lesson> loadLessons() {
  std::lock_guard lock(growthMu());
  GrowthFile file = readGrowthFileLocked(lessonsPath(), Json::array());
  return file.value ? lessonsOf(*file.value) : std::vector<Lesson>{};
}

Result<int> addLessons(const std::vector<std::string>& texts, std::string_view source) {
  std::lock_guard lock(growthMu());
  GrowthFile file = readGrowthFileLocked(lessonsPath(), Json::array());
  if (!file.value) return fail(file.error.wrap("saving lessons"));
  std::vector<Lesson> lessons = lessonsOf(*file.value);
  int added = 0;
  for (const std::string& raw : texts) {
    std::string_view text = cleanLesson(raw);
    // Measured in bytes after the markers are stripped; 12 and 300 themselves are accepted.
    // Letters outside ASCII count as more than one.
    if (text.size() < 12 || text.size() > 300) continue;
    // Also compares with the lessons added earlier in this call, so two near-equal texts in
    // `texts` give one lesson.
    bool dup = std::any_of(lessons.begin(), lessons.end(),
                           [&](const Lesson& l) { return similar(l.text, text); });
    if (dup) continue;
    lessons.push_back({newID(), std::string(text), std::string(source), growthNow(), 0});
    ++added;
  }
  // Drops the oldest after all additions: 58 stored and 5 added make 63, so the first 3 go.
  if (lessons.size() > kMaxLessons) {
    lessons.erase(lessons.begin(),
                  lessons.begin() + static_cast<ptrdiff_t>(lessons.size() - kMaxLessons));
  }
  if (auto w = writeGrowthFileLocked(lessonsPath(), lessonsJSON(lessons), file.broken); !w) {
    return fail(w.error().wrap("saving lessons"));
  }
  return added;
}

Result<void> deleteLesson(std::string_view id) {
  std::lock_guard lock(growthMu());
  GrowthFile file = readGrowthFileLocked(lessonsPath(), Json::array());
  if (!file.value) return fail(file.error.wrap("saving lessons"));
  std::vector<Lesson> lessons = lessonsOf(*file.value);
  // An unknown id removes nothing; the list is still written back and the call succeeds.
  std::erase_if(lessons, [&](const Lesson& l) { return l.id == id; });
  if (auto w = writeGrowthFileLocked(lessonsPath(), lessonsJSON(lessons), file.broken); !w) {
    return fail(w.error().wrap("saving lessons"));
  }
  return {};
}

std::string lessonsBlock() {
  // loadLessons takes growthMu() itself, and a std::mutex cannot be locked twice by one thread, so
  // callers must not hold it.
  std::vector<Lesson> lessons = loadLessons();
  if (lessons.empty()) return "";
  std::string out = "## Lessons you learned from your own past mistakes (follow them)\n";
  int n = 0;
  // Walks from the end, so the block lists the newest lessons first and at most 12 of them.
  for (auto it = lessons.rbegin(); it != lessons.rend() && n < 12; ++it, ++n) {
    out += "- " + it->text + "\n";
  }
  return out;
}

bool similar(std::string_view a, std::string_view b) {
  auto ta = tokens(a), tb = tokens(b);
  std::set<std::string> sa(ta.begin(), ta.end()), sb(tb.begin(), tb.end());
  // A text without tokens resembles nothing; this also keeps the division below from dividing by
  // zero.
  if (sa.empty() || sb.empty()) return false;
  size_t both = 0;
  for (const auto& t : sa) both += sb.count(t);
  // Divides by the smaller set, so a short text wholly contained in a long one scores 1. Sharing 3
  // of 4 tokens gives 0.75 and counts as similar; 7 of 10 gives 0.7 and does not, as the limit
  // itself is excluded.
  return static_cast<double>(both) / static_cast<double>(std::min(sa.size(), sb.size())) > 0.7;
}

}  // namespace tavrin
