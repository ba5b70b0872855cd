// The word splitter shared by the documentation search, the recipe book and the agent's lesson
// comparison. Pure function; thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The 24 words that tokens drops: "the", "a", "an", "of", "to", "in", "and", "or", "is", "for",
// "on", "how", "do", "i", "it", "with", "what", "can", "be", "my", "this", "that", "use", "using".
const std::array<std::string_view, 24>& stopWords();
bool isStopWord(std::string_view word);

// True for the characters runs are made of: Unicode letters (Lu, Ll, Lt, Lm, Lo) and decimal
// digits (Nd).
bool isWordCharacter(char32_t cp);

// The terms of `text`, in order of appearance, repeats kept. A run is a stretch of Unicode letters
// (categories Lu, Ll, Lt, Lm, Lo) and decimal digits (Nd); every other character, and every byte
// that is not part of valid UTF-8, separates runs. For each run: the whole run, lower-cased code
// point by code point, unless it is a stop-word or one byte long; then its camel-case parts, cut
// before every Lu letter that follows an Ll letter or is followed by one (digits neither cut nor
// count as lower case): each part but the last when at least 3 bytes, not a stop-word and not the
// whole run; the last part, when the run was cut at all, when at least 3 bytes and not a stop-word.
// tokens("GetAsync") == {"getasync", "get", "async"}; tokens("CFrame") == {"cframe", "frame"}.
std::vector<std::string> tokens(std::string_view text);

}  // namespace tavrin
