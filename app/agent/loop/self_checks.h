// The checks the agent loop runs on every answer the model gave without a request failure, before
// it keeps it: a reply cut by a full context, files left with problems, a change claimed but not
// made, broken Luau, the final review of a cloud answer, and answers that repeat an earlier one.
// A check that fires asks the loop to drop the answer and take another step with an instruction
// added to the turn note; each is bounded by the flags it keeps. checkAnswer is pure apart from
// the seams it is given. Not thread-safe: one turn's flags belong to its thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat.h"

namespace tavrin {

// The instruction appended in done mode, and on every step after a repeated answer.
extern const std::string_view kDoneInstruction;
extern const std::string_view kRepeatInstruction;

// The turn's correction flags; all start cleared.
struct CorrectionFlags {
  bool doneMode = false;     // the job is done: no more tools, no checks 2-5 and 7
  bool repeatRetry = false;  // a repeated answer was retried: penalties from now on
  bool problemsFired = false;
  bool claimFired = false;
  bool luauFired = false;
  bool reviewed = false;
  bool blankRetried = false;  // a blank final answer was asked for again
  int repeatedToolSteps = 0;
};

// The turn around one answer.
struct TurnFacts {
  const Chat* chat = nullptr;  // as saved before the answer
  std::string lastUserText;
  bool olderGeneration = false;
  bool haveTools = false;
  int toolRuns = 0;  // tool calls run in this turn so far
  int trim = 0;      // the turn's trim level
  const std::map<std::string, std::string>* problems = nullptr;  // file -> checker problems
};

// One answer of the model.
struct AnswerFacts {
  std::string content;
  const std::vector<ToolCall>* toolCalls = nullptr;
  std::string finish;
  bool cloud = false;
  std::string brainName;  // the serving brain's label (cloud answers)
};

// What the checks need from elsewhere; an unset seam means "nothing found".
struct CheckSeams {
  std::function<std::vector<std::string>(std::string_view answer)> codeProblems;
  std::function<bool(const std::string& text)> workTurn;
  // The final review: the fixes it asks for, empty for none.
  std::function<std::vector<std::string>(const std::string& text, const std::string& answer)>
      review;
  // Sends a notice at once (the review's "Double-checking the work…").
  std::function<void(const std::string& text)> notice;
};

// The outcome for one answer.
struct Correction {
  bool retry = false;       // drop the answer (`discard`) and take another step
  std::string notice;       // sent after the discard when not empty
  std::string instruction;  // appended to the turn note for the rest of the turn
  bool raiseTrim = false;   // the trim level goes up by one
  bool forceTools = false;  // the next request asks for tool_choice "required"
};

// Runs the checks in their order on `answer` and updates `flags`. An answer with tool calls can
// only be retried for a full context; a repeated tool step is kept (and from the second one sets
// done mode with its instruction). A blank final answer that is no length stop (thinking only) is
// retried once, with no notice; the loop must not keep a second one (isBlankAnswer).
Correction checkAnswer(CorrectionFlags& flags, const TurnFacts& turn, const AnswerFacts& answer,
                       const CheckSeams& seams);

// Whether the answer is a final one with no text that did not end at the context limit: nothing
// to show or store.
bool isBlankAnswer(const AnswerFacts& answer);

// The instruction of check 2 for the files with problems: one "- <base name>: <problem cut at
// 240 bytes>" line each.
std::string problemsInstruction(const std::map<std::string, std::string>& problems);

// Whether the review applies: a cloud brain's label longer than 5 bytes that begins "Tavrin", and
// an answer with a code fence or over 1500 bytes.
bool reviewWanted(std::string_view brainName, std::string_view answer);

}  // namespace tavrin
