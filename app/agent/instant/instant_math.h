// The folder agent/instant/ holds the answers and notes made without the model: sums (here), the
// recipe book (recipes.h), the memory of good past answers (answer_memory.h), and the notes on
// what a short message means (intent_notes.h) and on the time of day (time_note.h).
//
// Sums answered without the model: a message that is nothing but a calculation becomes the whole
// turn (instantMath), and the calculations inside a longer message become exact results for the
// model's note (exactMath). Evaluation is the calculator's (tools/calc.h).
//
//   pureMath("what's 12 x 7?")          // {display "12 × 7", value 84}
//   fmtNum(12346.678)                    // "12,346.678"
//   exactMath("I paid 40 + 15, ok?")     // "40 + 15 = 55"
//
// Pure functions apart from instantMath, which sends turn events and may save the chat.
// Thread-safe; the patterns are compiled once, by prepareInstantMath or on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chat/chat.h"

namespace tavrin {

class Turn;

struct PureMath {
  std::string display;  // the calculation as shown: "1,250 × 3", "15% of 2,000"
  double value = 0;     // may be infinite or NaN (instantMath then declines)
};

// The calculation when the trimmed text (1 to 80 bytes, no line feed) is only a sum once lead-in
// words ("can you calculate", "what's") and trailing words and marks ("please", "?", "=") are
// taken off: "N% of M", or digits, blanks and . , + - * / x × ÷ ^ ( ) with an operator between
// two digits. A "," is read as a thousands separator wherever it stands ("1,2,3 + 4" is 123 + 4),
// and a date or a phone number with dashes reads as a subtraction. nullopt for anything else and
// for what the calculator rejects ("7 / 0").
std::optional<PureMath> pureMath(std::string_view text);

// `x` for people: rounded to 10 decimals, in its shortest plain decimal form (no exponent: 0.1 +
// 0.2 shows as 0.3), with "," between groups of three digits of an integer part longer than three
// digits ("-1,234,567.5"). Infinities and NaN print as "+Inf", "-Inf", "NaN".
std::string fmtNum(double x);

// fmtNum without thousands separators.
std::string plainNum(double x);

// Up to 4 calculations found inside `text`, each "<as written> = <value>" (the value as plainNum
// writes it), joined with "; "; those the calculator rejects are left out. Empty when none.
std::string exactMath(std::string_view text);

// The assistant message that answers a user message `text` when it is a plain sum (pureMath with a
// finite value): a new id, "<display> = <fmtNum>", the time, and statistics {"brain": "calc",
// "seconds"}. nullopt for anything else.
std::optional<Message> instantMathAnswer(std::string_view text);

// True when instantMath answers this turn from the message and not the chat's state: no
// regenerate, no role, neither the turn's nor the chat's source "mission", no images.
bool instantMathAllowed(std::string_view role, std::string_view source, bool regen,
                        const Chat& chat, bool hasImages);

// Answers the turn when the chat's last user message is a plain sum: sends assistant_start and
// content (instantMathAnswer's text), appends the answer to the chat (in `chat` and on disk; a
// failed save is logged and shown as an error event) and sends stats. A turn whose answer was
// stored with the message (Turn::storedAnswer, the chat's last message) only sends the events.
// False, with nothing sent, when instantMathAllowed is false or there is no sum.
bool instantMath(Turn& turn, Chat& chat);

// Compiles the patterns now (start-up calls it, so no turn pays for it).
void prepareInstantMath();

}  // namespace tavrin
