#include "agent/loop/self_checks.h"

#include <filesystem>

#include "agent/loop/repeat_checks.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "tools/args.h"

namespace tavrin {

const std::string_view kDoneInstruction =
    "\n\nThe job is DONE and Zivudirad is handling everything from here. Now just tell the user "
    "what was made in 2-4 short lines. Do not call tools or start new work.";
const std::string_view kRepeatInstruction =
    "\n\nIMPORTANT: your previous draft repeated an earlier message word for word. Never repeat "
    "yourself. Move the work forward: take a concrete next action with a tool, or say something "
    "new and specific.";

namespace {

constexpr size_t kProblemBytes = 240;
constexpr size_t kLongAnswer = 1500;

std::string joinLines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += "\n- ";
    out += s;
  }
  return out;
}

// Calls the full context ended: arguments that do not decode, or that decode only once the
// repair closed what the text left open.
bool badArguments(const std::vector<ToolCall>& calls) {
  for (const ToolCall& c : calls) {
    auto args = parseArgs(c.arguments);
    if (!args || args->isCutOff()) return true;
  }
  return false;
}

}  // namespace

std::string problemsInstruction(const std::map<std::string, std::string>& problems) {
  std::vector<std::string> lines;
  for (const auto& [file, text] : problems) {
    lines.push_back(std::filesystem::path(file).filename().string() + ": " +
                    cutText(text, kProblemBytes));
  }
  return "\n\nBEFORE FINISHING: these files still have problems — fix them with edit_file now, "
         "then summarize:\n- " +
         joinLines(lines);
}

bool isBlankAnswer(const AnswerFacts& answer) {
  return (!answer.toolCalls || answer.toolCalls->empty()) && answer.finish != "length" &&
         trimSpace(answer.content).empty();
}

bool reviewWanted(std::string_view brainName, std::string_view answer) {
  if (brainName.size() <= 5 || !brainName.starts_with("Tavrin")) return false;
  return answer.find("```") != std::string_view::npos || answer.size() > kLongAnswer;
}

Correction checkAnswer(CorrectionFlags& flags, const TurnFacts& turn, const AnswerFacts& answer,
                       const CheckSeams& seams) {
  static const std::vector<ToolCall> kNoCalls;
  const std::vector<ToolCall>& calls = answer.toolCalls ? *answer.toolCalls : kNoCalls;
  const bool final = calls.empty();
  Correction c;

  // The context was full: the same request again, trimmed harder.
  if (answer.finish == "length" && turn.trim < 2 &&
      ((final && trimSpace(answer.content).empty()) || badArguments(calls))) {
    c.retry = true;
    c.raiseTrim = true;
    c.notice = "Memory was full — tidied up and retrying…";
    return c;
  }

  // A blank final answer (the model only thought): asked for again once, like a blank length stop
  // but with no trimming, since the context was not full.
  if (isBlankAnswer(answer) && !flags.blankRetried) {
    flags.blankRetried = true;
    c.retry = true;
    return c;
  }

  // Files whose last write left problems.
  if (!turn.olderGeneration && final && turn.problems && !turn.problems->empty() &&
      !flags.problemsFired && !flags.doneMode) {
    flags.problemsFired = true;
    c.retry = true;
    c.notice = "Found a problem in my work — fixing it before I finish…";
    c.instruction = problemsInstruction(*turn.problems);
    c.forceTools = true;
    return c;
  }

  // A change claimed where no tool ran.
  if (final && turn.toolRuns == 0 && !flags.claimFired && !flags.doneMode && turn.haveTools &&
      claimsChange(answer.content) && looksLikeTask(turn.lastUserText)) {
    flags.claimFired = true;
    c.retry = true;
    c.instruction =
        "\n\nIMPORTANT: you must actually perform the user's request with a tool call (e.g. "
        "edit_site for website changes) — never claim a change you didn't make.";
    c.forceTools = true;
    return c;
  }

  // Luau in the answer with problems.
  if (final && !flags.luauFired && !flags.doneMode && seams.codeProblems) {
    std::vector<std::string> problems = seams.codeProblems(answer.content);
    if (!problems.empty()) {
      flags.luauFired = true;
      c.retry = true;
      c.notice = "Found a problem in my code — fixing it before I answer…";
      c.instruction =
          "\n\nBEFORE ANSWERING: your Luau code had these problems — write the answer again with "
          "them fixed:\n- " +
          joinLines(problems);
      return c;
    }
  }

  // The final review of a work answer from the product's cloud brains.
  if (answer.cloud && final && !flags.reviewed && !flags.doneMode && seams.workTurn &&
      seams.review && reviewWanted(answer.brainName, answer.content) &&
      seams.workTurn(turn.lastUserText)) {
    flags.reviewed = true;
    if (seams.notice) seams.notice("Double-checking the work…");
    std::vector<std::string> fixes = seams.review(turn.lastUserText, answer.content);
    if (!fixes.empty()) {
      c.retry = true;
      c.notice = "Found something to fix — improving it before I answer…";
      c.instruction =
          "\n\nBEFORE ANSWERING: a final review of your answer found these problems — give the "
          "full answer again with them fixed:\n- " +
          joinLines(fixes);
      return c;
    }
  }

  // An answer said before.
  if (final && !flags.repeatRetry && turn.chat && isRepeat(*turn.chat, answer.content)) {
    flags.repeatRetry = true;
    c.retry = true;
    return c;
  }

  // A tool step said before: kept; the second one ends the work.
  if (!final && !flags.doneMode && !trimSpace(answer.content).empty() && turn.chat &&
      isRepeat(*turn.chat, answer.content)) {
    if (++flags.repeatedToolSteps >= 2) {
      c.instruction =
          "\n\nYou were repeating the same step. Stop working on it now and tell the user in 2-3 "
          "lines what's done and what (if anything) didn't work.";
      flags.doneMode = true;
    }
  }
  return c;
}

}  // namespace tavrin
