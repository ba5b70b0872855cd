/*
 * Keeps two JSON lists on disk, failed tool calls and lessons, and turns the newest lessons into
 * prompt text. Loading and changing a list both happen under growthMu: the whole file is read, and
 * a change writes the whole list back before the lock is released. New entries go to the end, so
 * position stands for age: the caps trim the front, and the prompt text is read from the back.
 */
#include "agent/lessons.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "agent/growth_internal.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "store/data_dir.h"
#include "tools/tokens.h"

namespace tavrin {
namespace {

constexpr size_t kMaxFailures = 300;
constexpr size_t kMaxLessons = 60;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A stored list file: its elements, or nullopt when it exists but cannot be read (it must then
// not be written over). `broken` is set when it read but did not decode.
struct ListFile {
  std::optional<Json> items;
  bool broken = false;
};

// The caller holds growthMu. A missing file or a JSON null counts as an empty list, while any
// other read error leaves items unset, which makes callers return without writing.
ListFile readListLocked(const std::string& path) {
  ListFile f;
  auto text = readFile(path);
  if (!text) {
    if (text.error().is(ErrorCode::kNotFound)) {
      f.items = Json::array();
    } else {
      logf("[grow] {}", text.error().message());
    }
    return f;
  }
  auto json = parseJSON(*text);
  if (json && json->is_array()) {
    f.items = std::move(*json);
  } else if (json && json->is_null()) {
    f.items = Json::array();
  } else {
    f.items = Json::array();
    f.broken = true;
    logf("[grow] {} does not decode; reading it as empty", path);
  }
  return f;
}

// The caller holds growthMu from the read through this write, or a change made in between would be
// lost. When the old content did not decode, a copy is kept first; if that fails for any reason
// but a missing file, the write is given up so the old content stays.
void writeListLocked(const std::string& path, const Json& items, bool broken) {
  if (broken) {
    auto kept = keepBrokenCopy(path);
    if (!kept && !kept.error().is(ErrorCode::kNotFound)) {
      logf("[grow] keeping the broken {}: {}", path, kept.error().message());
      return;
    }
  }
  if (auto ok = writeJSON(path, items); !ok) {
    logf("[grow] writing {}: {}", path, ok.error().message());
  }
}

std::string failuresPath() { return pathIn({"failures.json"}); }
std::string lessonsPath() { return pathIn({"lessons.json"}); }

Failure failureFromJSON(const Json& j) {
  Failure f;
  readInt(j, "time", f.time);
  readString(j, "tool", f.tool);
  readString(j, "input", f.input);
  readString(j, "error", f.error);
  return f;
}

Json failureToJSON(const Failure& f) {
  Json j = Json::object();
  j["time"] = f.time;
  j["tool"] = f.tool;
  j["input"] = f.input;
  j["error"] = f.error;
  return j;
}

Lesson lessonFromJSON(const Json& j) {
  Lesson l;
  readString(j, "id", l.id);
  readString(j, "text", l.text);
  readString(j, "source", l.source);
  readInt(j, "created", l.created);
  readInt(j, "uses", l.uses);
  return l;
}

// Elements that are not objects are skipped, so the next write of the lessons drops them from the
// file.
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
  // Strips any mix of leading list marks and spaces: "- * Check the path" becomes "Check the
  // path". The result is a view into the caller's text and must not outlive it.
  while (true) {
    if (t.starts_with("-") || t.starts_with("*") || t.starts_with(" ")) {
      t.remove_prefix(1);
    } else if (t.starts_with("•")) {
      // The bullet takes several bytes in UTF-8, so it is removed whole.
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

Json lessonToJSON(const Lesson& l) {
  Json j = Json::object();
  j["id"] = l.id;
  j["text"] = l.text;
  j["source"] = l.source;
  j["created"] = l.created;
  j["uses"] = l.uses;
  return j;
}

void recordFailure(std::string_view tool, std::string_view input, std::string_view result) {
  Failure f{unixNow(), std::string(tool), cutText(input, 400), cutText(result, 400)};
  std::lock_guard lock(growthMu());
  ListFile file = readListLocked(failuresPath());
  if (!file.items) return;
  Json& items = *file.items;
  items.push_back(failureToJSON(f));
  // Drops the oldest from the front: with 301 entries, one goes.
  if (items.size() > kMaxFailures) {
    items.erase(items.begin(), items.begin() + static_cast<ptrdiff_t>(items.size() - kMaxFailures));
  }
  writeListLocked(failuresPath(), items, file.broken);
}

std::vector<Failure> loadFailures() {
  std::lock_guard lock(growthMu());
  ListFile file = readListLocked(failuresPath());
  std::vector<Failure> out;
  if (!file.items) return out;
  for (const Json& e : *file.items) {
    if (e.is_object()) out.push_back(failureFromJSON(e));
  }
  return out;
}

std::vector<Lesson> loadLessons() {
  std::lock_guard lock(growthMu());
  ListFile file = readListLocked(lessonsPath());
  return file.items ? lessonsOf(*file.items) : std::vector<Lesson>{};
}

int addLessons(const std::vector<std::string>& texts, std::string_view source) {
  std::lock_guard lock(growthMu());
  ListFile file = readListLocked(lessonsPath());
  if (!file.items) return 0;
  std::vector<Lesson> lessons = lessonsOf(*file.items);
  int added = 0;
  for (const std::string& raw : texts) {
    std::string_view text = cleanLesson(raw);
    // The limits are in bytes, measured after cleaning; 12 and 300 themselves pass.
    if (text.size() < 12 || text.size() > 300) continue;
    // Texts accepted earlier in this call are already in the list, so near repeats within one
    // batch are dropped too.
    bool dup = std::any_of(lessons.begin(), lessons.end(),
                           [&](const Lesson& l) { return similar(l.text, text); });
    if (dup) continue;
    lessons.push_back({newID(), std::string(text), std::string(source), unixNow(), 0});
    ++added;
  }
  if (lessons.size() > kMaxLessons) {
    lessons.erase(lessons.begin(),
                  lessons.begin() + static_cast<ptrdiff_t>(lessons.size() - kMaxLessons));
  }
  writeListLocked(lessonsPath(), lessonsJSON(lessons), file.broken);
  return added;
}

void deleteLesson(std::string_view id) {
  std::lock_guard lock(growthMu());
  ListFile file = readListLocked(lessonsPath());
  if (!file.items) return;
  std::vector<Lesson> lessons = lessonsOf(*file.items);
  // An unknown id removes nothing, and the list is still written back.
  std::erase_if(lessons, [&](const Lesson& l) { return l.id == id; });
  writeListLocked(lessonsPath(), lessonsJSON(lessons), file.broken);
}

std::string lessonsBlock() {
  // loadLessons takes growthMu itself and the mutex is not recursive, so this must not be called
  // with it held.
  std::vector<Lesson> lessons = loadLessons();
  if (lessons.empty()) return "";
  std::string out = "## Lessons you learned from your own past mistakes (follow them)\n";
  int n = 0;
  // Newest first, at most 12 of the stored lessons.
  for (auto it = lessons.rbegin(); it != lessons.rend() && n < 12; ++it, ++n) {
    out += "- " + it->text + "\n";
  }
  return out;
}

// Compares the distinct tokens shared with the size of the smaller set, so a short text contained
// in a long one counts as similar. With 4 and 10 tokens and 3 shared, 3/4 = 0.75 passes; 7 shared
// of 10 and 10 does not, as the ratio must exceed 0.7. A text without tokens is similar to
// nothing, which also avoids dividing by zero.
bool similar(std::string_view a, std::string_view b) {
  auto ta = tokens(a), tb = tokens(b);
  std::set<std::string> sa(ta.begin(), ta.end()), sb(tb.begin(), tb.end());
  if (sa.empty() || sb.empty()) return false;
  size_t both = 0;
  for (const auto& t : sa) both += sb.count(t);
  return static_cast<double>(both) / static_cast<double>(std::min(sa.size(), sb.size())) > 0.7;
}

}  // namespace tavrin
