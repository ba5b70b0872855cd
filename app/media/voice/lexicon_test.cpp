/*
 * Checks the pronunciation choices, the guesses, the extra lexicon file and the lenient file
 * reader against a small English lexicon. The fixture writes that lexicon into a temporary model
 * folder and loads it through the real cache, so extraLexicon later finds the same entries by
 * path. Table tests compare exact tokens; the remaining ones look at file contents, permissions
 * and what the cache keeps.
 */
#include "media/voice/lexicon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// An English lexicon holding every plain word the tables use and none of the inflected ones.
constexpr const char* kEnglish =
    "the ð ˈ ə\n"
    "cat k ˈ æ t\n"
    "and ˈ æ n d\n"
    "dog d ˈ ɔ ɡ\n"
    "apple ˈ æ p ə l\n"
    "tree t ɹ ˈ i\n"
    "i ˈ I\n"
    "want w ˈ ɑ n t\n"
    "to t ˈ u\n"
    "eat ˈ i t\n"
    "go ɡ ˈ O\n"
    "a ˈ A\n"
    "sat s ˈ æ t\n"
    "plan p l ˈ æ n\n"
    "is ˈ ɪ z\n"
    "good ɡ ˈ ʊ d\n"
    "wait w ˈ A t\n"
    "an ˈ æ n\n"
    "hour ˈ W ə ɹ\n"
    "we w ˈ i\n"
    "live l ˈ I v\n"
    "lives l ˈ I v z\n"
    "here h ˈ ɪ ɹ\n"
    "today t ə d ˈ A\n"
    "music m j ˈ u z ɪ k\n"
    "she ʃ ˈ i\n"
    "our ˈ W ə ɹ\n"
    "play p l ˈ A\n"
    "daily d ˈ A l i\n"
    "shoe ʃ ˈ u\n"
    "box b ˈ ɑ k s\n"
    "city s ˈ ɪ t i\n"
    "john ʤ ˈ ɑ n\n"
    "kid k ˈ ɪ d\n"
    "n ˈ ɛ n\n"
    "s ˈ ɛ s\n";

// The fixture's name hides the Lexicon type inside its tests, which is why they write
// tavrin::Lexicon for the type.
class Lexicon : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = dir_.file("kokoro");
    // Must be written before the first load: the cache would otherwise keep an empty lexicon for
    // this path for the rest of the process.
    writeText(model_ + "/lexicon-us-en.txt", kEnglish);
    lex_ = loadLexicon(model_ + "/lexicon-us-en.txt");
  }

  // The lines of the extra lexicon for `text`, sorted; the file is removed.
  std::vector<std::string> extraLines(const std::string& text) {
    auto path = extraLexicon(model_, text, dir_.path());
    // No file shows up as an empty list, so a row with {} expects that nothing was written.
    if (!path) return {};
    std::vector<std::string> lines;
    std::ifstream in(*path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(*path);
    // Sorting makes the table independent of the order in which the lines are gathered.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  TempDir dir_;
  std::string model_;
  std::shared_ptr<const tavrin::Lexicon> lex_;
};

TEST_F(Lexicon, ChoosesByContextAsTheTableSays) {
  using Lines = std::vector<std::string>;
  // Each row gives a text and the full set of lines expected for it. Rows come in contrasting
  // pairs: "to eat" against "to go" for the following vowel, "A cat" against "Plan A" for the
  // article and the letter, "we live" against "go live" for verb and adjective.
  const std::pair<std::string, Lines> rows[] = {
      {"the cat and the dog", {"the ð ə"}},
      {"the apple and the tree", {}},
      {"I want to eat", {"to t ʊ"}},
      {"I want to go", {"to t ə"}},
      {"a cat sat", {"a ɐ"}},
      {"A cat sat.", {"a ɐ"}},
      {"Plan A is a good plan", {}},
      {"Wait… A plan", {"a ɐ"}},
      {"Wait. \"(A plan", {"a ɐ"}},
      {"an hour", {"an ə n"}},
      {"we live here", {"live l ˈ ɪ v"}},
      {"we go live today; live music", {}},
      {"she lives here", {"lives l ˈ ɪ v z"}},
      {"our lives", {}},
      {"I play roblox daily", {"roblox ɹ ˈ O b l ɑ k s"}},
      // "ʃ" shares its first byte with the vowel "ʊ" but is no vowel.
      {"the shoe", {"the ð ə"}},
  };
  for (const auto& [text, lines] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(extraLines(text), lines);
  }
}

TEST_F(Lexicon, GuessesInflectedWordsAndAcronyms) {
  using T = Tokens;
  // The spelling matters only to the acronym rule: "NASA" is spelled out while "Nasa" is not, and
  // "NASDAQS" has seven letters, over the limit of five. "N" needs no rule, as "n" has its own
  // entry.
  const struct {
    const char* key;
    const char* spelled;
    std::optional<Tokens> sound;
  } rows[] = {
      {"cat", "cat", T{"k", "ˈ", "æ", "t"}},
      {"cats", "cats", T{"k", "ˈ", "æ", "t", "s"}},
      {"dogs", "dogs", T{"d", "ˈ", "ɔ", "ɡ", "z"}},
      {"boxes", "boxes", T{"b", "ˈ", "ɑ", "k", "s", "ᵻ", "z"}},
      {"cities", "cities", T{"s", "ˈ", "ɪ", "t", "i", "z"}},
      {"john's", "john's", T{"ʤ", "ˈ", "ɑ", "n", "z"}},
      {"box's", "box's", T{"b", "ˈ", "ɑ", "k", "s", "ᵻ", "z"}},
      {"cat's", "cat's", T{"k", "ˈ", "æ", "t", "s"}},
      {"kids'", "kids'", T{"k", "ˈ", "ɪ", "d", "z"}},
      {"roblox's", "roblox's", T{"ɹ", "ˈ", "O", "b", "l", "ɑ", "k", "s", "ᵻ", "z"}},
      {"nasa", "NASA", T{"ˈ", "ɛ", "n", "ˈ", "A", "ˈ", "ɛ", "s", "ˈ", "A"}},
      {"nasdaqs", "NASDAQS", std::nullopt},
      {"nasa", "Nasa", std::nullopt},
      {"n", "N", T{"ˈ", "ɛ", "n"}},
      {"zzyzx", "zzyzx", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.spelled);
    EXPECT_EQ(guessSound(r.key, r.spelled, *lex_), r.sound);
  }
}

TEST_F(Lexicon, ExtraLexiconWritesGuessesOnceInAPrivateFile) {
  auto path = extraLexicon(model_, "NASA cats and NASA's cats, Nasa zzyzx john's", dir_.path());
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(fs::path(*path).filename().string().starts_with("tavrin-words-"));
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms(0600));
  // Guesses follow the order of the text. "and" is known, the second "cats" and "Nasa" repeat keys
  // already handled, "zzyzx" fits no rule, and "NASA's" has no line because its lower-case base
  // "nasa" is not in the lexicon.
  EXPECT_EQ(readText(*path),
            "nasa ˈ ɛ n ˈ A ˈ ɛ s ˈ A\n"
            "cats k ˈ æ t s\n"
            "john's ʤ ˈ ɑ n z\n");
  fs::remove(*path);
  // Every word known, nothing built in, no context choice: no file at all.
  EXPECT_EQ(extraLexicon(model_, "cat and dog", dir_.path()), std::nullopt);
}

TEST_F(Lexicon, MissingModelLexiconGivesNothingUntilRestart) {
  std::string other = dir_.file("other");
  fs::create_directories(other);
  EXPECT_EQ(extraLexicon(other, "the roblox cats", dir_.path()), std::nullopt);
  // The file exists from here on, yet the next call still gives nothing: the first call cached the
  // empty lexicon for this path.
  writeText(other + "/lexicon-us-en.txt", kEnglish);
  EXPECT_EQ(extraLexicon(other, "the roblox cats", dir_.path()), std::nullopt);
  EXPECT_TRUE(loadLexicon(dir_.file("none.txt"))->empty());
}

TEST_F(Lexicon, ReadsLeniently) {
  std::string path = dir_.file("odd.txt");
  std::string text =
      "solo\n"
      "word w ˈ ɜ ɹ d\r\n"
      "word x x\n"
      "   \n"
      "\tspaced   s  p\n"
      "nbsp\u00a0n\u3000b ᵻ\n";
  // Twice the line limit and many read blocks long, so the reader meets the limit while still
  // gathering the line.
  text += "long " + std::string(size_t{2} << 20, 'x') + "\n";
  text += "after ˈ æ f t ɚ\n";
  writeText(path, text);
  tavrin::Lexicon lex = readLexiconFile(path);
  // "word", "spaced" and "nbsp" remain: "solo" has one field, the blank line none, the second
  // "word" loses to the first, and the overlong line is dropped with all that follows.
  EXPECT_EQ(lex.size(), 3u);
  EXPECT_EQ(lex["nbsp"], (Tokens{"n", "b", "ᵻ"}));  // Unicode white space separates too
  EXPECT_EQ(lex["word"], (Tokens{"w", "ˈ", "ɜ", "ɹ", "d"}));
  EXPECT_EQ(lex["spaced"], (Tokens{"s", "p"}));
  EXPECT_FALSE(lex.contains("solo"));
  EXPECT_FALSE(lex.contains("after"));  // reading ended at the 2 MiB line
  // The cache answers the same lexicon again without reading the file.
  auto first = loadLexicon(path);
  // With the file gone, an equal pointer can only come from the cache.
  fs::remove(path);
  EXPECT_EQ(loadLexicon(path), first);
  EXPECT_EQ(first->size(), 3u);
}

}  // namespace
}  // namespace tavrin
