// The pronunciation lexicon of the speech tool: reading lexicon files (word, then phoneme tokens,
// separated by white space), the built-in pronunciations, guessed pronunciations of inflected
// words and acronyms, the context choices for the/to/a/an/live/lives, and the per-utterance extra
// lexicon file that the speech run passes beside the model's own.
// Thread-safe: the lexicon cache has its own lock; everything else is pure or writes its own
// temporary file.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin {

using Tokens = std::vector<std::string>;
// Word (as written in the file) -> its tokens; the first entry of a word wins.
using Lexicon = std::unordered_map<std::string, Tokens>;

// Lines longer than this end the reading of a lexicon file.
inline constexpr size_t kLexiconLineMax = size_t{1} << 20;

// The lexicon of the file at `path`, read once per process and kept (the lexicon cache). A file
// that cannot be opened gives an empty lexicon, which is kept too. Reading stops at a line longer
// than kLexiconLineMax or a read error, keeping the entries read so far; lines with fewer than two
// fields are skipped. Never null.
std::shared_ptr<const Lexicon> loadLexicon(const std::string& path);

// Reads a lexicon file without the cache (loadLexicon's reader).
Lexicon readLexiconFile(const std::string& path);

// The pronunciation of `key` (lower case, apostrophes trimmed): its entry in `lex`, else its
// built-in pronunciation; nullopt when neither has it.
std::optional<Tokens> lookupSound(std::string_view key, const Lexicon& lex);

// A pronunciation for `key`, spelled `spelled` in the text: the key itself, else guessed from a
// possessive, a plural possessive, an "ies", "es" or "s" plural, or an acronym of 2 to 5 capital
// letters spelled out letter by letter. nullopt when no rule yields tokens.
std::optional<Tokens> guessSound(std::string_view key, std::string_view spelled,
                                 const Lexicon& lex);

// The context pronunciations chosen for `text` (word -> tokens joined by spaces): "the", "to",
// "a", "an", "live" and "lives" by the words around them. Possibly empty.
std::map<std::string, std::string> contextSounds(std::string_view text, const Lexicon& lex);

// Writes the extra lexicon for the speakable `text` into a new private temporary file in `tmpDir`
// (named "tavrin-words-<nanoseconds>-<random>") and returns its path; the caller removes it.
// nullopt when the model folder `modelDir` has no (or an empty) "lexicon-us-en.txt", when there is
// no line to write, or when the write fails.
std::optional<std::string> extraLexicon(const std::string& modelDir, std::string_view text,
                                        const std::string& tmpDir);

}  // namespace tavrin
