/*
 * Answers common Roblox questions from an embedded Markdown book, either at once or through a note
 * for the model. The book is split, parsed and reduced to sets of stems; a question passes through
 * the same tokens, stems and filler list, so both sides compare equal, and match ranks the recipes
 * by the weight of the words they share. instantRecipeFor screens the text before matching and
 * instantOK then demands a clear winner, while recipeNote accepts weaker matches in a Roblox
 * context. instantRecipe streams the answer first and saves it afterwards.
 */
#include "agent/instant/recipes.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <unordered_set>

#include "agent/turn.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "chat/store.h"
#include "http/embedded_files.h"
#include "tools/docs/tokens.h"

namespace tavrin {
namespace {

constexpr std::string_view kBookName = "assets/roblox-recipes.md";
constexpr size_t kMaxInstantBytes = 220;
constexpr size_t kMaxNoteAnswer = 5200;
constexpr size_t kCueScanBytes = 6000;
constexpr int kContextMessages = 10;
constexpr size_t kPieceBytes = 64;
// Every piece but the last has at least 64 bytes, so a 3200-byte answer makes at most 50 pieces
// and waits about a quarter of a second in all.
constexpr auto kPieceGap = std::chrono::milliseconds(5);

constexpr std::string_view kNoteHead =
    "\n\nTavrin's verified Roblox recipe for this kind of request (correct, secure, current APIs). "
    "Build your answer from it: keep its structure and safety checks, rename everything to the "
    "user's own names and values (their currency, items, prices), and leave out parts they don't "
    "need. Write the finished code once, then stop.\n### ";

constexpr std::string_view kFillers[] = {
    "roblox",  "game",     "script",   "studio",    "luau",      "lua",     "make",    "making",
    "made",    "create",   "creating", "add",       "adding",    "code",    "write",   "writing",
    "want",    "wanna",    "need",     "please",    "help",      "way",     "best",    "get",
    "getting", "work",     "working",  "thing",     "something", "like",    "would",   "could",
    "should",  "me",       "you",      "your",      "will",      "just",    "also",    "really",
    "good",    "simple",   "easy",     "basic",     "new",       "some",    "any",     "into",
    "from",    "about",    "when",     "where",     "which",     "there",   "their",   "them",
    "they",    "have",     "has",      "does",      "doe",       "did",     "example", "tutorial",
    "step",    "guide",    "show",     "tell",      "teach",     "explain", "know",    "possible",
    "proper",  "properly", "correct",  "correctly", "right",     "sure",    "mine",    "own",
    "system",  "not",      "dont",     "don",       "are",       "was",     "were",    "been",
    "being",   "its",      "one",      "thank",     "thanks",    "hey",     "hello",   "can't",
    "cant",    "won't",    "wont",     "ok",        "okay",      "pls",     "plz",     "yes"};

constexpr std::array<std::string_view, 4> kClosers = {
    "Want it fitted to your game? Tell me your names and values and I'll tailor it.",
    "If you tell me how your game works (names, values, what should happen), I'll shape this to "
    "fit it exactly.",
    "Send me your game's details and I'll adapt this to it.",
    "Tell me what you're building and I'll make this fit it perfectly."};

// Stores stems because recipeTerms looks words up after stemming: "please" is kept as "pleas", and
// "make" and "making" both as "mak".
const std::unordered_set<std::string>& recipeStopWords() {
  static const std::unordered_set<std::string> words = [] {
    std::unordered_set<std::string> s;
    for (std::string_view w : kFillers) s.insert(stemWord(w));
    return s;
  }();
  return words;
}

const RE2& robloxCuePattern() {
  static const RE2 re = [] {
    RE2::Options o;
    // Latin-1 matches byte by byte, so a message cut at a byte limit in the middle of a UTF-8
    // character can still be searched. The word boundaries in the pattern keep "robloxian" from
    // counting.
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return RE2(
        R"re((?i)\b(roblox|luau|obby|robux|leaderstats|datastores?|datastoreservice|ordered ?datastores?|remote ?events?|remote ?functions?|fireserver|onserverevent|humanoid|humanoidrootpart|serverscriptservice|replicatedstorage|serverstorage|starterplayerscripts|startercharacterscripts|startergui|localscripts?|modulescripts?|game ?pass(es)?|dev(eloper)? products?|processreceipt|tweenservice|proximityprompts?|instance\.new|pathfindingservice|marketplaceservice|collectionservice|teleportservice|badgeservice|messagingservice|userinputservice|contextactionservice|runservice|textchatservice|billboardgui|surfacegui|screengui|clickdetector|vehicleseat|raycastparams)\b)re",
        o);
  }();
  return re;
}

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool startsWith(std::string_view s, std::string_view start) {
  return s.substr(0, start.size()) == start;
}

std::string_view trimASCII(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(kBlank);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(kBlank);
  return s.substr(a, b - a + 1);
}

// A line holding "---" alone, optionally followed by blanks or tabs.
bool separatorLine(std::string_view line) {
  if (!startsWith(line, "---")) return false;
  return line.substr(3).find_first_not_of(" \t") == std::string_view::npos;
}

// Splits the book at its separator lines (after CR LF became LF).
std::vector<std::string> splitParts(const std::string& text) {
  // Starts with one part, so text ahead of the first separator becomes a part of its own; a book
  // header there is dropped later by parseRecipe for lacking the recipe shape.
  std::vector<std::string> parts(1);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + pos, end - pos);
    if (separatorLine(line)) {
      parts.emplace_back();
    } else {
      parts.back().append(line);
      if (nl != std::string::npos) parts.back() += '\n';
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return parts;
}

std::unordered_set<std::string> termSet(const std::string& text) {
  std::vector<std::string> t = recipeTerms(text);
  return {std::make_move_iterator(t.begin()), std::make_move_iterator(t.end())};
}

// A recipe from one part, or nothing when the part lacks its shape.
std::optional<Recipe> parseRecipe(std::string_view part) {
  // Trimming first puts the question on the first line even when blank lines follow the separator.
  // It also reduces a part with a blank answer to two lines, which the search for a second line
  // break then rejects.
  part = trimASCII(part);
  size_t l1 = part.find('\n');
  if (l1 == std::string_view::npos) return std::nullopt;
  size_t l2 = part.find('\n', l1 + 1);
  if (l2 == std::string_view::npos) return std::nullopt;
  std::string_view q = part.substr(0, l1);
  std::string_view keys = part.substr(l1 + 1, l2 - l1 - 1);
  std::string_view a = trimASCII(part.substr(l2 + 1));
  if (!startsWith(q, "### Q:") || !startsWith(keys, "keys:") || a.empty()) return std::nullopt;
  Recipe r;
  r.Q = std::string(trimASCII(q.substr(6)));
  r.A = std::string(a);
  if (r.Q.empty()) return std::nullopt;
  const std::string k(trimASCII(keys.substr(5)));
  // The key words go into the terms that match scores but not into the text that instantOK checks.
  // A word found only among the keys can therefore lead to a recipe but bars an instant answer.
  r.terms = termSet(r.Q + " " + k);
  r.text = termSet(r.Q + " " + r.A);
  return r;
}

size_t count(std::string_view s, char c) { return std::count(s.begin(), s.end(), c); }

bool cue(std::string_view text) { return RE2::PartialMatch(text, robloxCuePattern()); }

// Valid UTF-8 of letters, digits, ASCII and general punctuation (curly quotes, dashes): a question
// with emoji, other symbols or broken bytes is left to the model.
bool plainQuestion(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t cp = -1;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i);
    utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0 || cp < 0) return false;
    const auto c = static_cast<char32_t>(cp);
    if (!isWordCharacter(c) && !(c >= 0x2000 && c <= 0x206F)) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Strips in a fixed order: plural, then "ing" or "ed", then a final "e", each only above a minimum
// length. So "classes" becomes "classe" and then "class". The result need not be a word; what
// counts is that book and question are cut alike.
std::string stemWord(std::string_view word) {
  std::string w(word);
  if (w.size() > 4 && endsWith(w, "ies")) {
    w.replace(w.size() - 3, 3, "y");
  } else if (w.size() > 3 && endsWith(w, "s") && !endsWith(w, "ss") && !endsWith(w, "us") &&
             !endsWith(w, "is")) {
    w.pop_back();
  }
  size_t cut = 0;
  if (w.size() > 5 && endsWith(w, "ing")) {
    cut = 3;
  } else if (w.size() > 4 && endsWith(w, "ed")) {
    cut = 2;
  }
  if (cut > 0) {
    w.resize(w.size() - cut);
    // Undoubles only the listed consonants and only above three letters: "running" gives "runn"
    // and then "run", while "filled" keeps "fill" and "adding" keeps "add".
    if (w.size() > 3) {
      char a = w[w.size() - 1];
      if (a == w[w.size() - 2] && std::string_view("bgmnprt").find(a) != std::string_view::npos) {
        w.pop_back();
      }
    }
  }
  if (w.size() > 3 && w.back() == 'e') w.pop_back();
  return w;
}

std::vector<std::string> recipeTerms(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  const auto& fillers = recipeStopWords();
  for (const std::string& t : tokens(text)) {
    std::string s = stemWord(t);
    // The filters see the stem, not the word as typed. Repeats are dropped because match would
    // otherwise add a word's weight twice.
    if (s.size() <= 1 || fillers.contains(s) || isStopWord(s) || seen.contains(s)) continue;
    seen.insert(s);
    out.push_back(std::move(s));
  }
  return out;
}

RecipeBook parseRecipeBook(std::string_view text) {
  std::string unix;
  unix.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix += text[i];
  }
  RecipeBook book;
  for (const std::string& part : splitParts(unix)) {
    std::optional<Recipe> r = parseRecipe(part);
    if (!r) continue;
    // The terms are a set, so one recipe raises each count by at most 1. This must happen before
    // the move below, which takes the terms away.
    for (const std::string& t : r->terms) ++book.df[t];
    book.list.push_back(std::move(*r));
  }
  return book;
}

const RecipeBook& recipes() {
  static const RecipeBook book = [] {
    const EmbeddedFile* f = findEmbedded(kBookName);
    return f ? parseRecipeBook(f->data()) : RecipeBook{};
  }();
  return book;
}

// Rare words decide. With 49 recipes a word held by one weighs ln 50 = 3.91 and an unknown word
// ln(49/3 + 1) = 2.85, so a question with one of each is covered to 3.91 / 6.76 = 0.58. The result
// points into list, so the book must outlive it unchanged.
RecipeMatch RecipeBook::match(std::string_view text) const {
  RecipeMatch m;
  std::vector<std::string> q = recipeTerms(text);
  if (q.empty() || list.empty()) return m;
  const double n = static_cast<double>(list.size());
  std::vector<double> weight;
  double total = 0;
  for (const std::string& t : q) {
    auto it = df.find(t);
    double w = it == df.end() ? std::log(n / 3 + 1) : std::log(n / it->second + 1);
    weight.push_back(w);
    total += w;
  }
  for (const Recipe& r : list) {
    RecipeScore s{.recipe = &r};
    for (size_t i = 0; i < q.size(); ++i) {
      if (!r.terms.contains(q[i])) continue;
      s.score += weight[i];
      ++s.hits;
    }
    if (s.hits == 0) continue;
    s.coverage = s.score / total;
    // The former best moves to second before it is replaced. The strict comparison sends a later
    // recipe with an equal score to the second place, which leaves a margin of 0.
    if (s.score > m.best.score) {
      m.second = m.best;
      m.best = s;
    } else if (s.score > m.second.score) {
      m.second = s;
    }
  }
  return m;
}

bool robloxContext(const Chat& chat, std::string_view text) {
  if (cue(text)) return true;
  int seen = 0;
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend() && seen < kContextMessages;
       ++it) {
    if (it->role != "user" && it->role != "assistant") continue;
    ++seen;
    const std::string_view c = it->content;
    if (c.find("```lua") != std::string_view::npos) return true;
    if (cue(c.substr(0, kCueScanBytes))) return true;
  }
  return false;
}

std::string recipeNote(const RecipeBook& book, const Chat& chat, std::string_view text) {
  if (!robloxContext(chat, text)) return "";
  RecipeMatch m = book.match(text);
  const RecipeScore& b = m.best;
  if (!b.recipe) return "";
  // Either the recipe covers at least half of the question's weight, or two or more shared words
  // are rare enough to count in a long message. With 49 recipes a single word reaches 2.5 when up
  // to four recipes hold it (ln 13.25 = 2.58), but not with five (ln 10.8 = 2.38).
  bool good = (b.coverage >= 0.5 && b.score >= 2.5) || (b.hits >= 2 && b.score >= 6);
  if (!good || b.recipe->A.size() > kMaxNoteAnswer) return "";
  std::string note(kNoteHead);
  note += b.recipe->Q;
  note += '\n';
  note += b.recipe->A;
  return note;
}

std::string recipeNote(const Chat& chat, const std::string& text) {
  return recipeNote(recipes(), chat, text);
}

bool instantOK(std::string_view text, const RecipeMatch& m) {
  const RecipeScore& b = m.best;
  if (!b.recipe || b.coverage < 0.85 || b.score - m.second.score < 1) return false;
  // Two hits suffice only for rare words with almost nothing left over. With 49 recipes, two words
  // held by two recipes each score 2 x ln 25.5 = 6.48 and pass; held by three each they reach 5.71
  // and don't.
  if (b.hits < 3 && !(b.hits == 2 && b.coverage >= 0.95 && b.score >= 6)) return false;
  // The match must come from this same text, whose terms are worked out again here. One term that
  // the recipe's question and answer lack is enough to refuse, even with high coverage.
  for (const std::string& t : recipeTerms(text)) {
    if (!b.recipe->text.contains(t)) return false;
  }
  return true;
}

const std::array<std::string_view, 4>& recipeClosers() { return kClosers; }

std::vector<std::string_view> recipePieces(std::string_view answer) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < answer.size()) {
    size_t end = answer.size();
    if (answer.size() - pos > kPieceBytes) {
      // The search starts at byte 64 of the piece, and the break found opens the next piece, so
      // joining the pieces gives the answer back exactly. A long run without a break stays whole.
      size_t k = answer.find_first_of(" \n", pos + kPieceBytes);
      if (k != std::string_view::npos) end = k;
    }
    out.push_back(answer.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

const Recipe* instantRecipeFor(const RecipeBook& book, std::string_view message) {
  const std::string_view text = trimSpace(message);
  if (text.size() > kMaxInstantBytes || text.find("```") != std::string_view::npos ||
      count(text, '\n') > 1 || !plainQuestion(text) || !cue(text)) {
    return nullptr;
  }
  RecipeMatch m = book.match(text);
  return instantOK(text, m) ? m.best.recipe : nullptr;
}

bool instantRecipe(const RecipeBook& book, Turn& turn, Chat& chat, const RecipePause& pause) {
  // Each refusal in this function comes before the first event, so the caller can still hand the
  // turn to the model.
  if (turn.regen || turn.source == "mission" || chat.source == "mission" || !turn.role.empty() ||
      !turn.extra.empty() || !turn.storedAnswer.empty()) {
    return false;
  }
  const Message* user = nullptr;
  for (const Message& m : chat.messages) {
    if (m.role != "user") continue;
    if (user) return false;
    user = &m;
  }
  if (!user || !user->images.empty()) return false;
  const std::string_view text = trimSpace(user->content);
  const Recipe* found = instantRecipeFor(book, text);
  if (!found) return false;

  const Recipe& r = *found;
  // A 25-byte question takes index 1, since 25 modulo 4 is 1; the same question thus gets the same
  // closing line each time.
  std::string answer = r.A + "\n\n" + std::string(kClosers[text.size() % kClosers.size()]);
  const std::string id = newID();
  const auto start = std::chrono::steady_clock::now();
  Json ev = turnEvent("assistant_start");
  ev["id"] = id;
  turn.send(std::move(ev));
  for (std::string_view piece : recipePieces(answer)) {
    Json c = turnEvent("content");
    c["id"] = id;
    c["delta"] = std::string(piece);
    turn.send(std::move(c));
    // Returns true although unfinished: events have gone out, and false would offer the turn to
    // the model on top of them. The reply is saved only after the loop, so a stop leaves the chat
    // as it was.
    if (!pause(turn.ctx) || turn.ctx.done()) return true;
  }

  std::map<std::string, Json> stats;
  stats["brain"] = "recipe";
  stats["seconds"] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Message reply{.id = id,
                .role = "assistant",
                .content = answer,
                .time = static_cast<int64_t>(std::time(nullptr)),
                .stats = stats};
  // The reply is added inside the callback to the chat that updateChat passes in, and the caller's
  // chat then takes over the saved result.
  auto saved = updateChat(chat.id, [&](Chat& c) { c.messages.push_back(reply); });
  if (saved) {
    chat = std::move(*saved);
  } else {
    logf("[recipe] saving the answer of chat {}: {}", chat.id, saved.error().message());
    // The answer has already been streamed, so the chat in memory keeps it even though the save
    // failed. The error event goes out before the statistics, which are sent in both cases.
    chat.messages.push_back(reply);
    Json e = turnEvent("error");
    e["text"] = "The answer could not be saved: " + saved.error().message();
    turn.send(std::move(e));
  }
  Json s = turnEvent("stats");
  s["id"] = id;
  s["stats"] = Json(stats);
  turn.send(std::move(s));
  logf("[recipe] instant answer: {}", r.Q);
  return true;
}

bool instantRecipe(Turn& turn, Chat& chat) {
  return instantRecipe(recipes(), turn, chat,
                       [](const Context& ctx) { return sleepFor(ctx, kPieceGap); });
}

}  // namespace tavrin
