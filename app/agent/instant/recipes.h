// The recipe book: verified answers to common Roblox building questions (assets/roblox-recipes.md),
// matched lexically against the user's text. A first short Roblox question that one recipe answers
// clearly is answered at once from it (instantRecipe); other Roblox turns get the best recipe as a
// hidden note for the model (recipeNote).
//
// Book format: recipes separated by lines holding "---" alone (trailing blanks or tabs allowed);
// each recipe is "### Q: <question>", then "keys: <words>", then the Markdown answer. Parts of any
// other shape are skipped.
//
// Thread-safe: the book is parsed once and only read afterwards; instantRecipe changes only the
// chat it is given.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "chat/chat.h"

namespace tavrin {

class Turn;

struct Recipe {
  std::string Q;                          // the question, trimmed
  std::string A;                          // the answer, trimmed
  std::unordered_set<std::string> terms;  // terms of the question and the key words
  std::unordered_set<std::string> text;   // terms of the question and the answer
};

// One recipe's standing against a text; recipe null when absent (then all zeros).
struct RecipeScore {
  const Recipe* recipe = nullptr;
  int hits = 0;
  double score = 0;
  double coverage = 0;
};

struct RecipeMatch {
  RecipeScore best;
  RecipeScore second;
};

struct RecipeBook {
  std::vector<Recipe> list;                 // text order
  std::unordered_map<std::string, int> df;  // term -> recipes whose `terms` hold it

  // Scores every recipe by the summed weights ln(N/df + 1) of the text's terms it holds (ln(N/3 +
  // 1) for a term no recipe holds); coverage is the score over the weight of all the text's terms.
  // Equal scores keep the earlier recipe ahead. Empty for a text without terms or an empty book.
  RecipeMatch match(std::string_view text) const;
};

// Parses a book text; malformed parts are skipped. CR LF reads as LF.
RecipeBook parseRecipeBook(std::string_view text);
// The embedded book, parsed on first use; every call returns the same one.
const RecipeBook& recipes();

// The stem of a lower-case word: a plural ending, then "ing" or "ed" (with a doubled final
// consonant), then a final "e" removed: save, saved, saving, saves -> "sav".
std::string stemWord(std::string_view word);
// The distinct stems of tokens(text), in order of first appearance, without one-byte stems, the
// filler words of the book and tokens' stop words.
std::vector<std::string> recipeTerms(std::string_view text);

// True when the text, or one of the chat's last 10 user or assistant messages, is about Roblox:
// it names a Roblox word, or the message holds a Lua code fence. Only the first 6000 bytes of each
// message are searched for words.
bool robloxContext(const Chat& chat, std::string_view text);

// The hidden note for the model with the best recipe for the text in a Roblox exchange, or empty
// when none matches well enough (or its answer is over 5200 bytes).
std::string recipeNote(const RecipeBook& book, const Chat& chat, std::string_view text);
std::string recipeNote(const Chat& chat, const std::string& text);

// True when the match's best recipe may answer the text on its own: a clear, well-covering lead
// and every term of the text found in the recipe's question or answer.
bool instantOK(std::string_view text, const RecipeMatch& m);

// The 4 closing lines of an instant answer; the one used is the trimmed question's byte length
// modulo 4.
const std::array<std::string_view, 4>& recipeClosers();

// The streamed pieces of an answer: each runs 64 bytes, then on to just before the next space or
// line break (or to the end).
std::vector<std::string_view> recipePieces(std::string_view answer);

// The recipe that answers `text`, the first user message of a chat, at once: a short plain
// Roblox question (one line break at most, no code fence) that one recipe answers clearly.
// nullptr otherwise.
const Recipe* instantRecipeFor(const RecipeBook& book, std::string_view text);

// Answers a new chat's first short Roblox question from the book (instantRecipeFor), streaming it
// as turn events and saving it with the statistics {"brain": "recipe", "seconds"}. True when the
// turn was answered, or stopped while answering (then nothing is saved); false leaves the turn
// untouched: a regenerate, a role, extra notes, a mission's turn or chat, images, an answer stored
// with the message (Turn::storedAnswer), or no such recipe.
bool instantRecipe(Turn& turn, Chat& chat);
// The same over `book`; `pause` runs after each piece (the default waits 5 ms) and returns false
// when the turn's context ended.
using RecipePause = std::function<bool(const Context&)>;
bool instantRecipe(const RecipeBook& book, Turn& turn, Chat& chat, const RecipePause& pause);

}  // namespace tavrin
