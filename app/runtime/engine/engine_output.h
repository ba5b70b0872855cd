// Reading the model server's output: splitting the pipe into lines without ever stalling on a long
// one, recognising the lines that matter (layers offloaded to the GPU, fatal-looking errors), and
// picking the line that best explains a failure (lastLine).
// Thread-safe: the free functions are pure; a LineSplitter belongs to one reader.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// True when `line` looks like the reason a start failed (out of memory, CUDA or Vulkan errors,
// a model that would not load, an assertion, ...). Case-insensitive.
bool isFatalLine(std::string_view line);

// For a line "… offloaded 28/29 layers to GPU", the text "28/29 layers on GPU"; else nothing.
std::optional<std::string> offloadText(std::string_view line);

// The line of `text` that best explains a failure: walking from the last line back, the first
// fatal-looking one, trimmed; else the last line, trimmed; empty for blank text.
std::string lastLine(std::string_view text);

// Cuts a byte stream into lines. Lines end at "\n" (a "\r" before it is dropped). A line longer
// than `maxLine` bytes is cut to its first `maxLine` bytes and the rest of it is skipped, so the
// reader keeps draining whatever the child prints.
class LineSplitter {
 public:
  static constexpr size_t kDefaultMaxLine = 1 << 20;

  explicit LineSplitter(std::function<void(std::string_view)> onLine,
                        size_t maxLine = kDefaultMaxLine)
      : onLine_(std::move(onLine)), maxLine_(maxLine) {}

  // Feeds the next bytes; calls onLine for every line completed by them.
  void feed(std::string_view bytes);
  // End of stream: a last line without a newline is delivered.
  void finish();

 private:
  void emit();

  std::function<void(std::string_view)> onLine_;
  const size_t maxLine_;
  std::string cur_;
  bool skipping_ = false;  // past maxLine_ in the current line
};

}  // namespace tavrin
