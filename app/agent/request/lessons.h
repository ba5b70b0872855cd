// What the assistant learns from its failures: the failure log (failures.json, the newest 300,
// oldest first) and the lessons (lessons.json, the newest 60, oldest first) in the data
// directory. Each call reads and rewrites its file whole under the one growth lock. Only a missing
// file reads as empty: a file that cannot be read is never written over (the call logs and gives
// up), and one that reads but does not decode is kept as "<name>.broken-<unix time>" before it is
// replaced. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavrin {

struct Failure {
  int64_t time = 0;   // Unix seconds
  std::string tool;   // a tool name, or "self-test", "user-feedback", "mission-task"
  std::string input;  // what was asked, cut to 400 bytes
  std::string error;  // what came back, cut to 400 bytes
};

struct Lesson {
  std::string id;
  std::string text;     // 12 to 300 bytes
  std::string source;   // "reflection", "you" or "feedback"
  int64_t created = 0;  // Unix seconds
  int64_t uses = 0;
};

Json failureToJSON(const Failure& f);
Json lessonToJSON(const Lesson& l);

// Appends {now, tool, input and result each cut to 400 bytes with the truncation marker} and
// keeps the newest 300. The one way a failure reaches self-improvement. A failed read or write is
// logged: the failure being recorded is someone else's error, already reported.
void recordFailure(std::string_view tool, std::string_view input, std::string_view result);

// The stored failures, oldest first; empty when the file is missing or unreadable.
std::vector<Failure> loadFailures();

// The stored lessons, oldest first; empty when the file is missing or unreadable.
std::vector<Lesson> loadLessons();

// Adds each text, in order, with leading "-", "•", "*" and blanks and surrounding white space
// removed, when it is then 12 to 300 bytes long and no lesson (those added by this call included)
// is similar to it. Keeps the newest 60 and writes the file (also when nothing was added).
// Returns how many were added. Errors ("saving lessons: ..."): the file exists but cannot be read,
// or the write failed; the stored lessons are then unchanged.
[[nodiscard]] Result<int> addLessons(const std::vector<std::string>& texts,
                                     std::string_view source);

// Removes every lesson with this id. An unknown id changes nothing (the file is written all the
// same). Errors: as addLessons.
[[nodiscard]] Result<void> deleteLesson(std::string_view id);

// "## Lessons you learned from your own past mistakes (follow them)\n" and the 12 newest lessons,
// newest first, each "- <text>\n"; empty when there are none.
std::string lessonsBlock();

// Whether two texts share more than 70% of the smaller one's distinct word tokens; false when
// either has none.
bool similar(std::string_view a, std::string_view b);

}  // namespace tavrin
