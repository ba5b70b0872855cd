/*
 * Matches a short user message against a handful of patterns and turns the hits into instructions
 * for the model. intentNotes counts the words, asks answeredBefore whether there is an answer to
 * continue or correct, and collects the notes in a fixed order. userDelegates can veto the make-it
 * note by looking at what the assistant said last. The chat passed in must already end with the
 * message being read.
 */
#include "agent/instant/intent_notes.h"

#include <re2/re2.h>

#include <vector>

#include "base/unicode_text.h"

namespace tavrin {
namespace {

// This limit and the next are compared with "<", so 8 and 6 words are the most that pass. The
// three after them are compared with "<=" and include their own value.
constexpr size_t kDelegateShort = 9;
constexpr size_t kKeepGoingWords = 7;
constexpr size_t kCorrectionWords = 40;
constexpr size_t kStatusWords = 30;
constexpr size_t kMakeWords = 30;

// intent_notes_test.cpp spells these texts out again, so a change of wording has to be made in
// both places.
const char* const kKeepGoingNote =
    "The user wants you to keep going: pick up the last task exactly where it stopped and do the "
    "next concrete step now. Don't restart, recap or repeat an earlier message.";
const char* const kCorrectionNote =
    "The user is correcting your last answer. Acknowledge it in a few words at most, then fix "
    "exactly what they said right now (redo the work with the fix applied).";
// Ends with a line feed, and kStatusTail begins with one, so the facts stand on lines of their
// own.
const char* const kStatusLead =
    "The user is asking how things are going. What's actually happening right now:\n";
const char* const kStatusTail =
    "\nAnswer like a partner in a few natural lines with these real facts (never say nothing is "
    "running if this shows work).";
const char* const kMakeNote =
    "Make it now with smart choices of your own (name, style, content, sensible defaults). Don't "
    "ask questions first; say what you chose in one line after, and offer to change anything.";

struct Patterns {
  // Anchored at both ends with room for blanks and marks: "  dunno..." matches, "idk which one is
  // cheaper" does not.
  RE2 dontKnow{
      R"((?i)^\W*(idk|i don'?t know|i dont know|dunno|don'?t care|dont care|doesn'?t matter|no idea|best possible|you got it|anything)\W*$)"};
  RE2 youDecide{
      R"((?i)\b(whatever|you (decide|choose|pick)|your (call|choice)|full control|up to you|surprise me|just (do|build|make) (it|whatever|something|one)|do what you (want|think|feel)|go ahead|make the (website|site|app|game)|build (it|the website|the site)|dealer'?s choice|do your thing|you know what to do|run with it|anything (is fine|works))\b)"};
  // Also anchored at both ends. "ok, keep going!" matches through the optional opening word, while
  // "continue but make it blue" is short enough but has words left over.
  RE2 keepGoing{
      R"((?i)^\W*(ok(ay)?\W+|yes\W+|yeah\W+)?(continue|keep going|keep it going|go on|carry on|don'?t stop|dont stop|keep building|keep working|finish( it| up| the rest)?|next( step)?|more|resume|pick (it )?(back )?up)\W*$)"};
  // Words like "no" count at the start of the message; phrases like "doesn't look" count anywhere
  // in it.
  RE2 correction{
      R"((?i)^\W*(no+|nah|nope|wrong|not (that|it|what i)|that'?s not|thats not|i said|i meant|i mean)\b|\b(doesn'?t|does not|don'?t|isn'?t) (really )?(look|work|seem|feel)\b|\blooks? (wrong|off|bad|weird|like (an )?adult)\b|\bnot what i\b)"};
  RE2 status{
      R"((?i)\b(how'?s|hows|how is|how are|how'?re) (the |my |our )?(business|businesses|store|stores|shop|brand|sales|projects?|autopilot|company|it going|everything( going)?|things( going)?)\b|\bwhat (are|r|is) (we|you|u) (doing|working on|up to)\b|\bwhat we (doing|working on)\b|\bwhat('?ve| have) you (been )?(doing|working on|made|built|done)\b|\b(made|done|built) anything( new)?\b|\bany (sales|updates?|news|money|progress)\b|\bstatus( update)?\b|\bupdate me\b|\beverything (ok|okay|good)\b|\bwhat'?s going on\b)"};
  // At most 50 characters may lie between the verb and the thing, and "." does not cross a line
  // feed, so the two must stand on one line.
  RE2 make{
      R"((?i)\b(make|build|create|design|code|start|set up|setup|launch|do)\b.{0,50}\b(website|web ?site|site|landing page|game|app|store|shop|brand|business|company|logo|bot|tool|portfolio|page)\b)"};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();  // never freed: turns may run until the process ends
  return *p;
}

size_t wordCount(std::string_view text) { return splitFields(text).size(); }

// The newest assistant message with non-blank content; null when none.
const Message* lastAssistantText(const Chat& chat) {
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it) {
    if (it->role == "assistant" && !trimSpace(it->content).empty()) return &*it;
  }
  return nullptr;
}

// Whether an assistant or tool message comes after the user's previous message (the chat's last
// message is the one being answered).
bool answeredBefore(const Chat& chat) {
  // Also keeps size() - 1 from wrapping round on an empty chat.
  if (chat.messages.size() < 2) return false;
  // The test lowers `i` before the body runs, so the walk starts at the message before the last
  // one: with 3 messages it visits 1, then 0.
  for (size_t i = chat.messages.size() - 1; i-- > 0;) {
    const std::string& role = chat.messages[i].role;
    // Unlike in lastAssistantText, a blank assistant message counts here, and so does a tool's
    // result.
    if (role == "assistant" || role == "tool") return true;
    if (role == "user") return false;
  }
  return false;
}

std::string statusFacts(const StatusFacts& facts) {
  // Calling an empty std::function throws, so each source is tested before it is called.
  std::string out = facts.report ? facts.report() : "";
  if (std::string ledger = facts.ledger ? facts.ledger() : ""; !ledger.empty()) {
    out += "\n" + ledger;
  }
  if (std::string names = facts.projects ? facts.projects() : ""; !names.empty()) {
    out += "\nRecent projects: " + names;
  }
  return out;
}

}  // namespace

bool userDelegates(const Chat& chat, std::string_view text) {
  const Patterns& p = patterns();
  const Message* last = lastAssistantText(chat);
  // A "?" anywhere in the message counts, not just at its end.
  const bool asked = last != nullptr && last->content.find('?') != std::string::npos;
  // Returns at once, so a bare "idk" after a statement is false and does not profit from the
  // short-message rule below.
  if (RE2::PartialMatch(text, p.dontKnow)) return asked;
  if (RE2::PartialMatch(text, p.youDecide)) {
    // After a statement, "whatever, make me a website" (5 words) is true and a 12-word message
    // with the same opening is false.
    return asked || last == nullptr || wordCount(text) < kDelegateShort;
  }
  return false;
}

std::string intentNotes(const Chat& chat, std::string_view text, const StatusFacts& facts) {
  const Patterns& p = patterns();
  const std::string_view t = trimSpace(text);
  const size_t n = wordCount(t);
  const bool answered = answeredBefore(chat);
  std::vector<std::string> notes;
  // Keep-going and correction exclude each other, and both need an earlier answer to refer to. The
  // status and make-it tests below are independent and can add to either.
  if (answered && n < kKeepGoingWords && RE2::PartialMatch(t, p.keepGoing)) {
    notes.emplace_back(kKeepGoingNote);
  } else if (answered && n <= kCorrectionWords && RE2::PartialMatch(t, p.correction)) {
    notes.emplace_back(kCorrectionNote);
  }
  if (n <= kStatusWords && RE2::PartialMatch(t, p.status)) {
    // The fact sources are called here and nowhere else, so other messages do not pay for
    // gathering them.
    notes.push_back(kStatusLead + statusFacts(facts) + kStatusTail);
  }
  // userDelegates comes last because it searches the chat, which the cheaper tests often make
  // needless. "no, build me a game instead" gets this note on top of the correction.
  if (n <= kMakeWords && RE2::PartialMatch(t, p.make) && !userDelegates(chat, t)) {
    notes.emplace_back(kMakeNote);
  }
  std::string out;
  for (const std::string& note : notes) out += "\n\n" + note;
  return out;
}

void prepareIntentNotes() { patterns(); }

}  // namespace tavrin
