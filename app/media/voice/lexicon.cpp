/*
 * Finds how the words of an utterance should sound and writes the ones the speech tool needs told
 * into a small extra lexicon file. extraLexicon drives it: it takes the model's lexicon from the
 * process-wide cache, splits the text into words, and gathers lines from the context choices, the
 * built-in table and the guesses, in that order, the first line for a word winning. Guesses build
 * on lookupSound, which asks the model's lexicon before the built-in table. The cache is the only
 * shared changing state; a cached lexicon is const, so threads can read it without the lock.
 */
#include "media/voice/lexicon.h"

#include <re2/re2.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "base/clock.h"
#include "base/unicode_text.h"
#include "platform/temp_file.h"

namespace tavrin {
namespace {

// One built-in entry. The word must be spelled as keyOf makes keys, in lower case, or no lookup
// finds it; the tokens are separated by spaces as in a lexicon file.
struct Sound {
  std::string_view word;
  std::string_view tokens;
};

// The built-in pronunciations ("ɡ" of gamepass is U+0261).
constexpr Sound kBuiltinSounds[] = {
    {"tavrin", "t ˈ æ v ɹ ɪ n"},
    {"ai", "ˌ A ˈ I"},
    {"pc", "p ˌ i ˈ s i"},
    {"roblox", "ɹ ˈ O b l ɑ k s"},
    {"robux", "ɹ ˈ O b ʌ k s"},
    {"obby", "ˈ ɑ b i"},
    {"tiktok", "t ˈ ɪ k t ɑ k"},
    {"wifi", "w ˈ I f ˌ I"},
    {"luau", "l ˈ u ˌ W"},
    {"leaderstats", "l ˈ i d ɚ s t ˌ æ t s"},
    {"datastore", "d ˈ A t ə s t ˌ ɔ ɹ"},
    {"gamepass", "ɡ ˈ A m p ˌ æ s"},
};

// A word before "live" that makes it the adjective.
const std::unordered_set<std::string_view>& liveBefore() {
  static const std::unordered_set<std::string_view> s = {
      "go",    "goes",   "went",    "gone", "going", "is",  "are", "it's",
      "we're", "you're", "they're", "be",   "now",   "was", "were"};
  return s;
}

// A word after "live" that makes it the adjective.
const std::unordered_set<std::string_view>& liveAfter() {
  static const std::unordered_set<std::string_view> s = {
      "stream",   "streams", "streaming", "music",   "show", "shows", "event",
      "events",   "chat",    "demo",      "updates", "feed", "data",  "preview",
      "coverage", "tv",      "audience",  "version", "site", "sites", "concert"};
  return s;
}

// A word before "lives" that makes it the noun.
const std::unordered_set<std::string_view>& livesBefore() {
  static const std::unordered_set<std::string_view> s = {
      "our",  "your", "their", "my",     "his",    "her",     "its",
      "many", "save", "saves", "saving", "change", "changes", "changing"};
  return s;
}

// The first tokens of a pronunciation that starts with a vowel sound hold one of these.
constexpr std::u32string_view kVowels = U"AIOWYQaeiouæɑɐɒɔəɛɜɪʊʌᵻɚ";

// Characters trimmed off the text before a capital "A", and those that end a sentence.
constexpr std::u32string_view kBeforeA = U" \t\r\n\"'“(";
constexpr std::u32string_view kSentenceEnds = U".!?…:";

// Decodes the UTF-8 character starting at `i` and moves `i` past it; an invalid byte reads as
// itself.
char32_t nextChar(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte's top bits: 0xC9 starts two bytes, 0xE2 three, 0xF0 four.
  // A stray continuation byte gets 0 and is handled with ASCII below, as a single byte. So is a
  // sequence cut off by the end of the text.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len <= 1 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return b;
  }
  // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four.
  char32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    // A broken sequence uses up only its lead byte, so the byte that broke it is decoded afresh by
    // the next call.
    if ((c & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<size_t>(len);
  return cp;
}

// The start of the last character of `s` (not empty).
size_t lastCharStart(std::string_view s) {
  // Steps back over continuation bytes, at most three since a UTF-8 character has at most four
  // bytes; malformed text therefore cannot send it further.
  size_t k = s.size() - 1;
  for (int back = 0; back < 3 && k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
       ++back) {
    --k;
  }
  return k;
}

Tokens splitTokens(std::string_view text) {
  Tokens out;
  for (std::string_view f : splitFields(text)) out.emplace_back(f);
  return out;
}

std::string joinTokens(const Tokens& t) {
  std::string out;
  for (const auto& s : t) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// Strips apostrophes at both ends and keeps inner ones: "'it's'" becomes "it's". The result views
// the caller's text.
std::string_view trimApostrophes(std::string_view w) {
  while (!w.empty() && w.front() == '\'') w.remove_prefix(1);
  while (!w.empty() && w.back() == '\'') w.remove_suffix(1);
  return w;
}

// Folding ASCII letters is enough because wordsOf yields no others. The trim also turns "Kids'"
// into "kids", so a plural possessive found in running text is looked up as the plain plural.
std::string keyOf(std::string_view word) {
  std::string key(trimApostrophes(word));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// The ending of a plural or possessive after a word whose last token is `last`.
Tokens withEnding(Tokens t) {
  // The last token decides: "box" ends in "s" and gains "ᵻ z", "cat" ends in "t" and gains "s",
  // "dog" ends in "ɡ" and gains "z". An empty list takes the last case.
  static const std::unordered_set<std::string_view> kSibilants = {"s", "z", "ʃ", "ʒ", "ʧ", "ʤ"};
  static const std::unordered_set<std::string_view> kVoiceless = {"t", "f", "k", "p", "θ"};
  const std::string last = t.empty() ? "" : t.back();
  if (kSibilants.contains(last)) {
    t.emplace_back("ᵻ");
    t.emplace_back("z");
  } else if (kVoiceless.contains(last)) {
    t.emplace_back("s");
  } else {
    t.emplace_back("z");
  }
  return t;
}

// The first token that is not a stress mark decides, so "ˈ W ə ɹ" (hour) counts as a vowel start
// although its spelling begins with a consonant. An unknown word counts as no vowel.
bool startsWithVowelSound(const std::optional<Tokens>& sound) {
  if (!sound) return false;
  for (const std::string& tok : *sound) {
    if (tok == "ˈ" || tok == "ˌ") continue;
    for (size_t i = 0; i < tok.size();) {
      // Compared by whole characters, since different phoneme symbols can share a first byte.
      if (kVowels.find(nextChar(tok, i)) != std::u32string_view::npos) return true;
    }
    return false;
  }
  return false;
}

// A word of the text. `text` is a view, so the source string must outlive it; `start` is its byte
// offset there, which the capital "A" check needs.
struct Word {
  std::string_view text;  // as spelled
  std::string key;
  size_t start = 0;
};

std::vector<Word> wordsOf(std::string_view text) {
  // Digits and non-ASCII characters split words: "4ever" yields "ever", and "it’s" with a curly
  // apostrophe yields "it" and "s".
  static const RE2 kWord("[A-Za-z][A-Za-z']*");
  std::vector<Word> out;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < text.size() && kWord.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - text.data());
    std::string_view w(m.data(), m.size());
    out.push_back({w, keyOf(w), start});
    pos = start + m.size();
  }
  return out;
}

// Whether the capital "A" at `start` stands inside a sentence: what comes before it, less
// trailing spaces, quotes and "(", is not empty and does not end a sentence.
bool capitalAInSentence(std::string_view text, size_t start) {
  // Walks back one character at a time until one is not skippable. In "Plan A" it passes the space
  // and meets "n", so the answer is true; in "Wait. \"(A" it passes "(", the quote and the space
  // and meets ".", so it is false. Reaching the start of the text is false too.
  std::string_view before = text.substr(0, start);
  while (!before.empty()) {
    size_t at = lastCharStart(before);
    size_t i = at;
    const char32_t c = nextChar(before, i);
    if (kBeforeA.find(c) == std::u32string_view::npos) {
      return kSentenceEnds.find(c) == std::u32string_view::npos;
    }
    before = before.substr(0, at);
  }
  return false;
}

struct CacheState {
  std::mutex mu;
  // Guarded by mu:
  std::unordered_map<std::string, std::shared_ptr<const Lexicon>> lexicons;
};

CacheState& lexiconCache() {
  static auto* cache = new CacheState();  // never freed: threads may use it until the exit
  return *cache;
}

// The fields of a lexicon line. Only lead bytes of non-ASCII white space (U+0085, U+00A0,
// U+1680, U+2000 to U+205F, U+3000) send a line through the Unicode splitter: the phoneme
// symbols of a model lexicon have none of them, and the byte split is several times faster.
std::vector<std::string_view> lineFields(std::string_view line) {
  for (char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0xC2 || b == 0xE1 || b == 0xE2 || b == 0xE3) return splitFields(line);
  }
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) ++i;
    const size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

Lexicon readLexiconFile(const std::string& path) {
  Lexicon lex;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return lex;
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  // A guess of one entry per 16 bytes, so 1,600,000 bytes reserve room for 100,000 entries. It
  // only saves rehashing; the cap keeps a huge file from reserving memory without bound.
  if (!ec) lex.reserve(static_cast<size_t>(std::min<uintmax_t>(bytes / 16, 4'000'000)));
  auto addLine = [&lex](std::string_view line) {
    auto fields = lineFields(line);
    if (fields.size() < 2) return;
    // Tokens are filled in only for a new word, which is what makes the first entry win.
    auto [it, added] = lex.try_emplace(std::string(fields[0]));
    if (!added) return;
    it->second.reserve(fields.size() - 1);
    for (size_t k = 1; k < fields.size(); ++k) it->second.emplace_back(fields[k]);
  };
  std::string buf(size_t{1} << 16, '\0');
  std::string line;
  for (;;) {
    // Zero means either the end of the file or a read error; the ferror check after the loop tells
    // them apart.
    const size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    bool tooLong = false;
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        // The block ends inside a line, so its start is kept in `line` and completed from the next
        // block.
        line.append(chunk);
        break;
      }
      // A line lying wholly inside the block is parsed in place, without a copy; only lines that
      // cross a block boundary go through `line`.
      if (line.empty()) {
        if (nl > kLexiconLineMax) {
          tooLong = true;
          break;
        }
        addLine(chunk.substr(0, nl));
      } else {
        line.append(chunk.substr(0, nl));
        if (line.size() > kLexiconLineMax) {
          tooLong = true;
          break;
        }
        addLine(line);
        line.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    // Also catches a line that has no break yet, so `line` never grows past the limit by more than
    // one block. Clearing it keeps the cut line from being added after the loop.
    if (tooLong || line.size() > kLexiconLineMax) {
      line.clear();
      break;
    }
  }
  // After a read error the leftover may be half a line, so it is dropped.
  if (!line.empty() && !std::ferror(f)) addLine(line);  // the last line without a break
  std::fclose(f);
  return lex;
}

std::shared_ptr<const Lexicon> loadLexicon(const std::string& path) {
  CacheState& c = lexiconCache();
  // Held while the file is read: a second caller for the same path waits rather than reading it
  // again.
  std::lock_guard lock(c.mu);
  // Paths are compared as plain strings, so two spellings of one file are read and kept
  // separately.
  auto it = c.lexicons.find(path);
  if (it != c.lexicons.end()) return it->second;
  auto lex = std::make_shared<const Lexicon>(readLexiconFile(path));
  c.lexicons.emplace(path, lex);
  return lex;
}

// Returns a copy of the tokens, so guessSound can append endings without touching the shared
// lexicon.
std::optional<Tokens> lookupSound(std::string_view key, const Lexicon& lex) {
  if (auto it = lex.find(std::string(key)); it != lex.end()) return it->second;
  for (const Sound& s : kBuiltinSounds) {
    if (s.word == key) return splitTokens(s.tokens);
  }
  return std::nullopt;
}

std::optional<Tokens> guessSound(std::string_view key, std::string_view spelled,
                                 const Lexicon& lex) {
  if (auto t = lookupSound(key, lex)) return t;
  if (key.ends_with("'s")) {
    std::string_view base = key.substr(0, key.size() - 2);
    // The base is passed as its own spelling, and a key is lower case, so the acronym rule does
    // not fire for it: "NASA's" gets a sound only if "nasa" is known or a plural rule fits it.
    if (auto t = guessSound(base, base, lex)) return withEnding(std::move(*t));
  }
  // The possessive of a plural sounds like the plural, so "kids'" takes the sound of "kids" with
  // nothing added.
  if (key.ends_with("s'")) {
    std::string_view base = key.substr(0, key.size() - 1);
    if (auto t = guessSound(base, base, lex)) return t;
  }
  // "cities" becomes "cit" plus "y" and takes the sound of "city" with "z". The stem needs two
  // letters, so "ties" passes on to the plain "s" rule and is looked up as "tie".
  if (key.ends_with("ies") && key.size() - 3 >= 2) {
    std::string stem(key.substr(0, key.size() - 3));
    stem += 'y';
    if (auto t = lookupSound(stem, lex)) {
      t->emplace_back("z");
      return t;
    }
  }
  // Only after s, x, z, ch or sh is "es" an ending of its own: "boxes" gives "box" plus "ᵻ z".
  // "likes" fails that test and reaches the next rule as "like"; so does "houses", as "house",
  // when "hous" has no entry.
  if (key.ends_with("es") && key.size() - 2 >= 2) {
    std::string_view stem = key.substr(0, key.size() - 2);
    if (stem.ends_with('s') || stem.ends_with('x') || stem.ends_with('z') || stem.ends_with("ch") ||
        stem.ends_with("sh")) {
      if (auto t = lookupSound(stem, lex)) {
        t->emplace_back("ᵻ");
        t->emplace_back("z");
        return t;
      }
    }
  }
  if (key.ends_with('s') && key.size() - 1 >= 2) {
    if (auto t = lookupSound(key.substr(0, key.size() - 1), lex)) return withEnding(std::move(*t));
  }
  // Tried last, so a capitalised plural such as "CATS" is read as "cats" when "cat" is known. One
  // letter without an entry gives up the whole acronym instead of speaking part of it.
  if (spelled.size() >= 2 && spelled.size() <= 5 &&
      spelled.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos) {
    Tokens out;
    for (char c : key) {
      auto t = lookupSound(std::string_view(&c, 1), lex);
      if (!t) return std::nullopt;
      out.insert(out.end(), t->begin(), t->end());
    }
    return out;
  }
  return std::nullopt;
}

// The result holds one pronunciation per word for the whole text, so the uses of a word are
// counted first and the choice made once at the end. A word left out keeps whatever the model's
// own lexicon says.
std::map<std::string, std::string> contextSounds(std::string_view text, const Lexicon& lex) {
  const std::vector<Word> words = wordsOf(text);
  std::vector<char> vowel(words.size());  // the word starts with a vowel sound
  for (size_t k = 0; k < words.size(); ++k) {
    // Worked out for each word beforehand, because the counting loop looks one word ahead.
    vowel[k] = startsWithVowelSound(guessSound(words[k].key, words[k].text, lex));
  }
  int the = 0, theVowel = 0, to = 0, toVowel = 0;
  bool a = false, letterA = false, an = false;
  int liveAdj = 0, liveVerb = 0, livesNoun = 0, livesVerb = 0;
  static const std::string kNone;
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string& key = words[k].key;
    const std::string& prev = k > 0 ? words[k - 1].key : kNone;
    const std::string& next = k + 1 < words.size() ? words[k + 1].key : kNone;
    const bool nextVowel = k + 1 < words.size() && vowel[k + 1];
    if (key == "the") {
      ++the;
      if (nextVowel) ++theVowel;
    } else if (key == "to") {
      ++to;
      if (nextVowel) ++toVowel;
    } else if (key == "a") {
      a = true;
      if (words[k].text == "A" && capitalAInSentence(text, words[k].start)) letterA = true;
    } else if (key == "an") {
      an = true;
    } else if (key == "live") {
      // "go live" and "live music" count as the adjective, "we live here" as the verb. Either
      // neighbour is enough.
      if (liveBefore().contains(prev) || liveAfter().contains(next)) {
        ++liveAdj;
      } else {
        ++liveVerb;
      }
    } else if (key == "lives") {
      if (livesBefore().contains(prev) || next == "of") {
        ++livesNoun;
      } else {
        ++livesVerb;
      }
    }
  }
  std::map<std::string, std::string> out;
  // Needs fewer than half of the uses before a vowel: "the cat and the dog" (0 of 2) gets the
  // entry, "the apple and the tree" (1 of 2) does not.
  if (the > 0 && 2 * theVowel < the) out["the"] = "ð ə";
  // The vowel form needs more than half of the uses: 1 of 1 gives "t ʊ", while 1 of 2 is a tie and
  // gives "t ə".
  if (to > 0) out["to"] = to < 2 * toVowel ? "t ʊ" : "t ə";
  // A single letter "A", as in "Plan A is a good plan", drops the entry for the whole text, since
  // it would change the letter's sound as well.
  if (a && !letterA) out["a"] = "ɐ";
  if (an) out["an"] = "ə n";
  // Written only when the verb outnumbers the adjective; a tie leaves the word alone. "lives"
  // follows the same rule.
  if (liveVerb > liveAdj) out["live"] = "l ˈ ɪ v";
  if (livesVerb > livesNoun) out["lives"] = "l ˈ ɪ v z";
  return out;
}

std::optional<std::string> extraLexicon(const std::string& modelDir, std::string_view text,
                                        const std::string& tmpDir) {
  const auto lex = loadLexicon(modelDir + "/lexicon-us-en.txt");
  if (lex->empty()) return std::nullopt;
  const std::vector<Word> words = wordsOf(text);
  std::unordered_set<std::string> done;
  std::string data;
  auto add = [&](std::string_view word, std::string_view tokens) {
    done.emplace(word);
    data.append(word);
    data += ' ';
    data.append(tokens);
    data += '\n';
  };
  // Comes first so that a context choice claims its word in `done` before the later steps see it.
  for (const auto& [word, tokens] : contextSounds(text, *lex)) add(word, tokens);
  // Views into the keys held by `words`, which must stay unchanged while this set is used.
  std::unordered_set<std::string_view> keys;
  for (const Word& w : words) keys.insert(w.key);
  // Unlike a guess, a built-in is written even when the model's lexicon has the word.
  for (const Sound& s : kBuiltinSounds) {
    if (keys.contains(s.word) && !done.contains(std::string(s.word))) add(s.word, s.tokens);
  }
  for (const Word& w : words) {
    if (done.contains(w.key) || lex->contains(w.key)) continue;
    // Marked before guessing, so a word without a sound is not tried again. The first spelling in
    // the text therefore decides: "NASA" followed by "Nasa" is guessed as the acronym.
    done.insert(w.key);
    // The spelling loses its outer apostrophes as the key did, or a quoted 'NASA' would fail the
    // capitals-only test.
    if (auto t = guessSound(w.key, trimApostrophes(w.text), *lex)) add(w.key, joinTokens(*t));
  }
  if (data.empty()) return std::nullopt;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wallNow().time_since_epoch()).count();
  auto path = writeTempFile(tmpDir, "tavrin-words-" + std::to_string(ns), data, 0600);
  if (!path) return std::nullopt;
  return *path;
}

}  // namespace tavrin
