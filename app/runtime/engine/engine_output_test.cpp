/*
 * Checks the output helpers on literal server lines and LineSplitter on chunks that break in
 * awkward places. The splitter tests collect lines through a callback that copies each view into a
 * string.
 */
#include "runtime/engine/engine_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

TEST(EngineOutput, LastLinePrefersTheLastFatalLine) {
  struct Case {
    std::string text, want;
  };
  // The rows cover blank text, text with no fatal line, and fatal lines followed by harmless ones.
  // With two fatal lines the later one wins: "bye" is passed over and "error loading model: bad
  // magic" is returned.
  const std::vector<Case> cases = {
      {"", ""},
      {"  \n \n", ""},
      {"one\ntwo\n", "two"},
      {"  only line  ", "only line"},
      {"ggml_cuda_init: CUDA error: out of memory\nmain: exiting\n",
       "ggml_cuda_init: CUDA error: out of memory"},
      {"failed to load model 'a'\nerror loading model: bad magic\nbye",
       "error loading model: bad magic"},
      {"  GGML_ASSERT(x) failed  \r\nAborted", "GGML_ASSERT(x) failed"},
      {"vk::Device::createBuffer: ErrorOutOfDeviceMemory\nmore",
       "vk::Device::createBuffer: ErrorOutOfDeviceMemory"},
      {"Out Of Memory here\nplain", "Out Of Memory here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lastLine(c.text), c.want);
  }
}

TEST(EngineOutput, FatalLines) {
  for (const char* line :
       {"cudaMalloc failed: out of memory", "ggml: failed to allocate buffer",
        "unable to load model",
        "terminate called after throwing an instance of 'std::runtime_error' exception",
        "CUDA ERROR 2"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(isFatalLine(line));
  }
  // Ordinary lines that mention loading or failing-free status must not match, since a match is
  // treated as a likely failure.
  for (const char* line : {"main: server is listening", "load_tensors: offloaded 3/5 layers to GPU",
                           "srv  update_slots: all slots are idle"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(isFatalLine(line));
  }
}

TEST(EngineOutput, OffloadText) {
  EXPECT_EQ(offloadText("load_tensors: offloaded 28/29 layers to GPU").value_or(""),
            "28/29 layers on GPU");
  // The first line has no digit pair and the second names the CPU, so neither fits the pattern.
  EXPECT_FALSE(offloadText("offloaded all layers to GPU").has_value());
  EXPECT_FALSE(offloadText("offloaded 1/2 layers to CPU").has_value());
}

TEST(LineSplitter, SplitsAcrossChunksAndDropsCarriageReturns) {
  std::vector<std::string> got;
  LineSplitter s([&](std::string_view l) { got.emplace_back(l); });
  s.feed("ab");
  s.feed("c\r\nde");
  s.feed("f\n\nlast");
  s.finish();
  // The empty string comes from the two newlines in a row: blank lines are delivered, not dropped.
  // "last" arrives only through finish.
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "def", "", "last"}));
}

TEST(LineSplitter, CutsOverlongLinesAndKeepsGoing) {
  std::vector<std::string> got;
  LineSplitter s([&](std::string_view l) { got.emplace_back(l); }, 8);
  s.feed("0123");
  // Four bytes are held and four fit, so "4567" is taken and the rest is skipped. The "def" of the
  // next chunk is skipped too, until its newline delivers the line.
  s.feed("456789abc");  // 13 bytes so far, no newline yet
  s.feed("def\nnext\n");
  EXPECT_EQ(got, (std::vector<std::string>{"01234567", "next"}));

  // A 2 MiB line with the default limit: cut to 1 MiB, the line after it intact.
  got.clear();
  LineSplitter big([&](std::string_view l) { got.emplace_back(l); });
  std::string chunk(64 * 1024, 'x');
  // 32 chunks of 64 KiB make 2 MiB. The first 16 fill the limit exactly, and the 17th finds no
  // room and starts the skipping.
  for (int i = 0; i < 32; ++i) big.feed(chunk);
  big.feed("\nafter\n");
  // An assertion, because the checks below index both entries.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), LineSplitter::kDefaultMaxLine);
  EXPECT_EQ(got[1], "after");
}

}  // namespace
}  // namespace tavrin
