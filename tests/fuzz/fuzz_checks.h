// The facts every code check must keep on any input, shared by the libFuzzer targets in this
// folder and by the gtest that replays the kept crash inputs (app/tools/checks). Each function
// runs one check and returns what went wrong, or an empty text when all holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_input.h"
#include "tools/checks/code_checks.h"
#include "tools/checks/lua_checks.h"

namespace tavrin::fuzz {

// 1 + the line breaks of the text.
inline int lastLine(std::string_view text) {
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Problems lie on lines offset+1 .. offset+lastLine (0 where `wholeFile` allows it), at most
// `most` of them, each with a message.
inline std::string lineFault(const std::vector<CodeProblem>& problems, std::string_view text,
                             int offset, bool wholeFile, size_t most) {
  if (problems.size() > most) return "more than " + std::to_string(most) + " problems";
  for (const CodeProblem& p : problems) {
    if (p.msg.empty()) return "a problem without a message";
    if (p.line == 0 && wholeFile) continue;
    if (p.line < offset + 1 || p.line > offset + lastLine(text)) {
      return "line " + std::to_string(p.line) + " outside 1.." + std::to_string(lastLine(text)) +
             " (offset " + std::to_string(offset) + ")";
    }
  }
  return "";
}

// The first byte picks a line offset; the rest is the script.
inline std::string checkJSFault(std::string_view data) {
  const int offset = data.empty() ? 0 : static_cast<unsigned char>(data[0]);
  std::string_view text = data.empty() ? data : data.substr(1);
  return lineFault(checkJS(text, offset), text, offset, false, kMaxCodeProblems);
}

inline std::string checkCSSFault(std::string_view data) {
  const int offset = data.empty() ? 0 : static_cast<unsigned char>(data[0]);
  std::string_view text = data.empty() ? data : data.substr(1);
  return lineFault(checkCSS(text, offset), text, offset, false, kMaxCodeProblems);
}

// REQUIRES: `folder` is an empty folder, so every local link is missing.
inline std::string checkHTMLFault(std::string_view text, const std::filesystem::path& folder) {
  return lineFault(checkHTML(text, folder), text, 0, true, kMaxCodeProblems);
}

inline std::string checkJSONFault(std::string_view text) {
  return lineFault(checkJSON(text), text, 0, true, 1);
}

inline std::string checkLuaFault(std::string_view text) {
  return lineFault(checkLua(text), text, 0, false, kMaxCodeProblems);
}

inline std::string lintLuauFault(std::string_view text) {
  auto all = lintLuau(text);
  if (std::string f = lineFault(all, text, 0, true, all.size()); !f.empty()) return f;
  // A limit keeps the first problems of the full list.
  auto some = lintLuau(text, 3);
  if (some.size() != std::min<size_t>(3, all.size()) ||
      !std::equal(some.begin(), some.end(), all.begin())) {
    return "the limited lint is not a prefix of the full one";
  }
  return "";
}

inline std::string stripLuaNoiseFault(std::string_view text) {
  const std::string out = stripLuaNoise(text);
  if (out.size() != text.size()) return "length changed";
  for (size_t i = 0; i < text.size(); ++i) {
    if ((text[i] == '\n') != (out[i] == '\n')) return "line break moved at " + std::to_string(i);
    if (out[i] != text[i] && out[i] != ' ') return "byte changed to other than a space";
  }
  return "";
}

inline std::string replyCodeProblemsFault(std::string_view text) {
  auto got = replyCodeProblems(text);
  if (got.size() > 6) return "more than 6 texts";
  for (const std::string& t : got) {
    if (t.empty()) return "an empty text";
  }
  return "";
}

// The body of a fuzz target: runs `fault` on the input and aborts with its text, so that libFuzzer
// keeps the input, when it finds something.
template <typename Fault>
int fuzzOne(const char* target, const uint8_t* data, size_t size, Fault fault) {
  reached();
  const std::string found = fault(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!found.empty()) {
    std::fprintf(stderr, "%s: %s\n", target, found.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace tavrin::fuzz
