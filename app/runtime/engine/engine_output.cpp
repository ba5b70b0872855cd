/*
 * Turns raw server output into lines and judges them by two patterns. LineSplitter gathers bytes
 * in cur_ across feed calls and hands each line to its callback, while the free functions work on
 * text that is already complete.
 */
#include "runtime/engine/engine_output.h"

#include <re2/re2.h>

#include <vector>

#include "base/text.h"

namespace tavrin {
namespace {

const RE2& fatalPattern() {
  static const auto* re = new RE2(
      "(?i)(out of memory|ErrorOutOfDeviceMemory|cudaMalloc failed|failed to allocate|CUDA "
      "error|vk::|failed to load model|error loading model|unable to load|exception|GGML_ASSERT)");
  return *re;
}

// Both numbers must be digits and the text must end in "layers to GPU"; the match may start
// anywhere in the line.
const RE2& offloadPattern() {
  static const auto* re = new RE2(R"(offloaded (\d+)/(\d+) layers to GPU)");
  return *re;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

bool isFatalLine(std::string_view line) { return RE2::PartialMatch(line, fatalPattern()); }

std::optional<std::string> offloadText(std::string_view line) {
  std::string a, b;
  if (!RE2::PartialMatch(line, offloadPattern(), &a, &b)) return std::nullopt;
  return a + "/" + b + " layers on GPU";
}

// Trimming first keeps trailing blank lines from being picked as the last line.
std::string lastLine(std::string_view text) {
  text = trim(text);
  if (text.empty()) return "";
  const std::vector<std::string_view> lines = splitOn(text, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (isFatalLine(*it)) return std::string(trim(*it));
  }
  return std::string(trim(lines.back()));
}

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    if (!skipping_) {
      // cur_ never grows past maxLine_, so this subtraction cannot wrap.
      size_t room = maxLine_ - cur_.size();
      if (part.size() > room) {
        cur_.append(part.substr(0, room));
        skipping_ = true;
      } else {
        cur_.append(part);
      }
    }
    // The unfinished line stays in cur_, and skipping_ keeps its value, until a later feed or
    // finish.
    if (nl == std::string_view::npos) return;
    emit();
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish() {
  // With a limit of 0 a cut line leaves cur_ empty, so skipping_ is what shows that a line was
  // begun.
  if (!cur_.empty() || skipping_) emit();
}

void LineSplitter::emit() {
  // The view points into cur_, which is cleared right after the callback, so a callback that keeps
  // the text must copy it.
  std::string_view line = cur_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  onLine_(line);
  cur_.clear();
  skipping_ = false;
}

}  // namespace tavrin
