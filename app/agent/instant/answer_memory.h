// The answer memory: good past answers (question and answer) kept in answers.json in the data
// directory, offered to the model as a hidden note when a similar question comes again. Answers
// come from the cloud ("boost", the agent loop) and from the user's up-ratings ("liked"); a
// down-rating takes one out. Matching is by shared words, with no model involved.
//
// The file is a compact JSON array, oldest first, at most the newest 1500 entries, written
// through a temporary file and a rename. Only a missing file reads as empty; one that cannot be
// read is never written over, and one that does not decode as a list reads as empty and is kept
// as "answers.json.broken-<unix time>" when the next write replaces it. The entries and their word
// sets stay in memory and the file is read again only when it changed on disk.
// Thread-safe: one mutex is held across each whole read, change and write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin {

struct SavedAnswer {
  std::string q;       // the question, trimmed, cut to 600 bytes with the truncation marker
  std::string a;       // the answer, trimmed, its first 2400 bytes
  std::string src;     // "boost" or "liked"
  int64_t t = 0;       // when stored, Unix seconds
  int64_t uses = 0;    // how often recalled
  std::string msg_id;  // the assistant message holding the answer; omitted from JSON when empty
};

// A word set: sorted, without repeats.
using WordSet = std::vector<std::string>;

// The words of `text`, lower-cased: runs of ASCII letters and digits (anything else separates,
// non-ASCII letters included) longer than 2 bytes that are not stop-words ("the", "and", "what",
// "want"...), a run longer than 4 bytes ending in "s" but not "ss" losing that "s" after the
// stop-word test ("wants" gives want, "class" and "apis" stay).
WordSet words(std::string_view text);

// The number of shared words divided by the size of the smaller set when 2 or more are shared;
// 0 otherwise.
double similarity(const WordSet& a, const WordSet& b);

// Stores the answer, replacing the oldest entry whose question is more than 0.9 similar, and
// keeps the newest 1500. Nothing is stored when the trimmed question has fewer than 2 words or is
// over 2000 bytes, or the trimmed answer is under 40 bytes. Failures are logged.
void rememberAnswer(std::string_view question, std::string_view answer, std::string_view source,
                    std::string_view messageID);

// Removes the first entry stored for that message id. An empty or unknown id changes nothing.
void forgetAnswer(std::string_view messageID);

// The note for the best stored answer (0.6 similar or more, the oldest of equals; its `uses`
// raised and the file rewritten a second later, in the background): "\n\nFrom your memory, a good
// past answer to a similar question
// (...):\nQ: <q>\nA: <a>". Empty when the question has fewer than 2 words or nothing fits.
std::string recallAnswer(std::string_view question);

// Returns once the background rewrite of the last recall, if any, has run.
void waitAnswerWritesForTest();

// The stored entries, oldest first. Errors: the file exists but cannot be read.
[[nodiscard]] Result<std::vector<SavedAnswer>> loadAnswers();

}  // namespace tavrin
