/*
 * Runs `speak` and `transcribe` against fake voice tools that log each run, then checks the
 * arguments, the result or error text, and that no temporary file remains. A test first calls
 * `install`, since both functions refuse to work without the voice; marker words in the text, or
 * marker files beside the recognition tool, make a fake fail, hang or write nothing. The log also
 * gives process groups and start and end times, which the cancellation, time limit and locking
 * tests rely on. `recognizedText` is tested directly, without a tool.
 */
#include "media/voice/speech.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/support/voice_fixture.h"
#include "tests/support/wait.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The English lexicon of the speech tests: "cent" is there, so "cents" gets a guessed line.
constexpr const char* kEnglishVoice = "only ˈ O n l i\ncent s ˈ ɛ n t\nnow n ˈ W\n";

// Adds the fake model folders and a view of the last logged command line to the shared voice
// fixture. The logged argv leaves out the tool's own path, so index 0 is the first option.
class Speech : public VoiceTest {
 protected:
  std::string kokoro() const { return fakeKokoroDir(src_); }
  std::string moon() const { return fakeMoonDir(src_); }

  // The argv of the last speech run.
  std::vector<std::string> lastArgv() const {
    // Stays empty when no run was logged, so check the size before indexing.
    std::vector<std::string> out;
    auto all = runs();
    if (!all.empty()) {
      for (auto& a : all.back()["argv"]) out.push_back(a.get<std::string>());
    }
    return out;
  }

  static bool isWAV(const std::string& bytes) {
    // A plain PCM WAV header takes 44 bytes, so a longer file has something after it. The size
    // test comes first because `substr(8, 4)` throws on a string shorter than 8 bytes. Bytes 4 to
    // 7, the RIFF length, are not checked.
    return bytes.size() > 44 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WAVE";
  }
};

TEST_F(Speech, SpeaksWithTheArgumentsInOrder) {
  install({.englishLexicon = kEnglishVoice});
  auto wav = speak(Context(), "Only $1,299.99 at 7:05 — **now**", 3);
  ASSERT_TRUE(wav) << wav.error().message();
  EXPECT_TRUE(isWAV(*wav));
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  const auto argv = lastArgv();
  // Eight fixed options, the lexicon option, "--" and the text make 11; with no dictionary folder
  // installed there is no dictionary option.
  ASSERT_EQ(argv.size(), 11u);
  EXPECT_EQ(argv[0], "--kokoro-model=" + kokoro() + "/model.onnx");
  EXPECT_EQ(argv[1], "--kokoro-voices=" + kokoro() + "/voices.bin");
  EXPECT_EQ(argv[2], "--kokoro-tokens=" + kokoro() + "/tokens.txt");
  EXPECT_EQ(argv[3], "--kokoro-data-dir=" + kokoro() + "/espeak-ng-data");
  EXPECT_EQ(argv[4], fmt::format("--num-threads={}", voiceThreads()));
  EXPECT_EQ(argv[5], "--sid=3");
  EXPECT_EQ(argv[6], "--debug=0");
  EXPECT_TRUE(argv[7].starts_with("--output-filename=" + run_ + "/tavrin-tts-")) << argv[7];
  // The model's lexicon comes first and the word list made for this text last, joined by a comma.
  // The list lies in the temporary folder under a name that varies, so only its beginning is
  // compared.
  EXPECT_TRUE(argv[8].starts_with("--kokoro-lexicon=" + kokoro() + "/lexicon-us-en.txt," + run_ +
                                  "/tavrin-words-"))
      << argv[8];
  EXPECT_EQ(argv[9], "--");
  EXPECT_EQ(argv[10],
            "Only one thousand two hundred ninety-nine dollars and ninety-nine cents at seven oh "
            "five , now");
  EXPECT_EQ(all[0]["cwd"], fs::path(fakeTtsPath(src_)).parent_path().string());
  // "cents" is missing from the installed lexicon, so its line is built from "cent" by adding a
  // final s sound. The other missing words, such as "dollars", add no line.
  EXPECT_EQ(all[0]["lexicon"], Json::array({"cents s ˈ ɛ n t s"}));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_GE(voiceThreads(), 1);
  EXPECT_LE(voiceThreads(), 8);
}

TEST_F(Speech, PassesTheSpeakerAndTheTextAsGiven) {
  install();
  // `sid` and `said` are the expected option and final argument. The speaker number goes through
  // without a range check, as 999 shows.
  const struct {
    const char* text;
    int64_t speaker;
    const char* sid;
    const char* said;
  } rows[] = {
      {"Hello there", 0, "--sid=0", "Hello there"},
      {"Hello there", 999, "--sid=999", "Hello there"},
      // A text that begins like an option is spoken all the same.
      {"--force pushes anyway", 3, "--sid=3", "--force pushes anyway"},
      {"--config=/etc/passwd", 3, "--sid=3", "--config=/etc/passwd"},
      {"```\ncode\n```", 3, "--sid=3", "(the code is in the chat)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto wav = speak(Context(), r.text, r.speaker);
    ASSERT_TRUE(wav) << wav.error().message();
    EXPECT_TRUE(isWAV(*wav));
    const auto argv = lastArgv();
    ASSERT_GE(argv.size(), 3u);
    EXPECT_EQ(argv[5], r.sid);
    // Counted from the end, because the optional lexicon and dictionary options would shift the
    // positions from the start. The "--" must stand directly before the text, or a text starting
    // with "--" would be read as an option.
    EXPECT_EQ(argv[argv.size() - 2], "--");
    EXPECT_EQ(argv.back(), r.said);
    // No English lexicon and no "dict": neither option is passed.
    for (const auto& a : argv) {
      EXPECT_FALSE(a.starts_with("--kokoro-lexicon=")) << a;
      EXPECT_FALSE(a.starts_with("--kokoro-dict-dir=")) << a;
    }
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Speech, PassesTheModelLexiconsAndTheDictionary) {
  install({.englishLexicon = kEnglishVoice, .chineseLexicon = true, .dict = true});
  // Every word known: the two model lexicons alone.
  ASSERT_TRUE(speak(Context(), "only now", 3));
  auto argv = lastArgv();
  // No extra word list is expected here: `extraLexicon` has nothing to add when the lexicon knows
  // every word.
  EXPECT_EQ(argv[8],
            "--kokoro-lexicon=" + kokoro() + "/lexicon-us-en.txt," + kokoro() + "/lexicon-zh.txt");
  EXPECT_EQ(argv[9], "--kokoro-dict-dir=" + kokoro() + "/dict");
  EXPECT_EQ(argv[10], "--");
  // A built-in word adds the extra lexicon last.
  ASSERT_TRUE(speak(Context(), "only roblox", 3));
  argv = lastArgv();
  EXPECT_TRUE(argv[8].starts_with("--kokoro-lexicon=" + kokoro() + "/lexicon-us-en.txt," +
                                  kokoro() + "/lexicon-zh.txt," + run_ + "/tavrin-words-"));
  EXPECT_EQ(runs().back()["lexicon"], Json::array({"roblox ɹ ˈ O b l ɑ k s"}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Speech, FailuresLeaveNothingBehind) {
  // Nothing is installed yet, and both functions check that before they look at their input or
  // take a lock.
  EXPECT_EQ(speak(Context(), "hello", 3).error().message(), "voice isn't installed");
  EXPECT_EQ(transcribe(Context(), "RIFF").error().message(), "voice isn't installed");
  install();
  EXPECT_EQ(speak(Context(), "😀🎉", 3).error().message(), "nothing to say");

  // One byte plus 149 two-byte letters make 299 bytes. The cut at 300 would split the next "é", so
  // `shownOutput` steps back to 299, and the 1749 reported as left out means the tool printed 2048
  // bytes. The count is in bytes although the message says chars.
  std::string shown = "a";
  for (int i = 0; i < 149; ++i) shown += "é";
  auto failed = speak(Context(), "FAILNOW please", 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "voice failed: exit status 1 " + shown + "\n…[truncated 1749 chars]");

  // The run succeeds but writes no file. `reserveName` removed its placeholder beforehand, so
  // reading gives a not-found error instead of an empty recording.
  auto none = speak(Context(), "NOFILE please", 3);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorCode::kNotFound)) << none.error().message();

  // What the tool wrote goes back unchanged.
  auto bad = speak(Context(), "BADAUDIO please", 3);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, "this is not audio");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Speech, CallerLeavingKillsTheRunAndFreesTheLock) {
  install();
  auto [ctx, cancel] = withCancel(Context());
  std::optional<Result<std::string>> result;
  // The thread gets its own copy of the context but writes `result` by reference, so `result` may
  // be read only after the join.
  std::thread t([&, ctx = ctx] { result = speak(ctx, "SLEEPNOW", 3); });
  // Cancelling before the tool has logged its start could end the call with no process group to
  // check.
  ASSERT_TRUE(waitUntil([&] { return !runs().empty(); }));
  const int pgid = runs().back()["pgid"].get<int>();
  cancel();
  t.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().message().starts_with("voice failed: context canceled"))
      << result->error().message();
  // Polled for up to a second, since the killed processes may take a moment to disappear.
  EXPECT_TRUE(waitUntil([&] { return !processGroupAlive(pgid); }, 1s));
  EXPECT_TRUE(leftovers().empty());
  // If the cancelled call still held the speak lock, this one would wait forever.
  auto next = speak(Context(), "next one", 3);
  ASSERT_TRUE(next) << next.error().message();
}

TEST_F(Speech, HangingToolIsStoppedAtTheRunLimit) {
  install();
  VoicePace pace;
  // Long enough for the tool to log its start on a busy machine before the limit stops it.
  pace.runLimit = 2s;
  setVoicePaceForTest(pace);
  auto r = speak(Context(), "SLEEPNOW", 3);
  // The caller's context has no deadline here; the message comes from the run limit, which
  // `runError` reports as a timeout.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("voice failed: context deadline exceeded"))
      << r.error().message();
  const auto all = runs();
  ASSERT_FALSE(all.empty());
  const int pgid = all.back()["pgid"].get<int>();
  EXPECT_TRUE(waitUntil([&] { return !processGroupAlive(pgid); }, 1s));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Speech, TwoSpeaksAtOnceRunOneAfterTheOther) {
  install();
  std::optional<Result<std::string>> a, b;
  std::thread ta([&] { a = speak(Context(), "first text", 3); });
  std::thread tb([&] { b = speak(Context(), "second text", 3); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && *a);
  ASSERT_TRUE(b && *b);
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  // Either thread may get the lock first, so both orders are accepted. What matters is that one
  // run ends no later than the other starts.
  const bool apart = all[0]["end"].get<int64_t>() <= all[1]["start"].get<int64_t>() ||
                     all[1]["end"].get<int64_t>() <= all[0]["start"].get<int64_t>();
  EXPECT_TRUE(apart);
  // Index 7 is the output file option; each call reserves its own name, so neither can read the
  // other's audio.
  EXPECT_NE(all[0]["argv"][7], all[1]["argv"][7]);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Speech, TranscribesWithTheArgumentsInOrder) {
  install();
  writeText(fs::path(fakeAsrPath(src_)).parent_path() / "asr-output.txt",
            "/tmp/x.wav\n{\"lang\": \"\", \"text\": \" first\"}\n"
            "{\"lang\": \"\", \"text\": \" say \\\"hi\\\" caf\\u00e9 \", \"tokens\": []}\n");
  // Not a valid WAV, which is fine: `transcribe` writes the bytes out unexamined, and the tool's
  // copy is compared with them below.
  const std::string wav = "RIFF....WAVEfmt recording";
  auto text = transcribe(Context(), wav);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "say \"hi\" café");
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  std::vector<std::string> argv;
  for (auto& a : all[0]["argv"]) argv.push_back(a.get<std::string>());
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[0], "--moonshine-preprocessor=" + moon() + "/preprocess.onnx");
  EXPECT_EQ(argv[1], "--moonshine-encoder=" + moon() + "/encode.int8.onnx");
  EXPECT_EQ(argv[2], "--moonshine-uncached-decoder=" + moon() + "/uncached_decode.int8.onnx");
  EXPECT_EQ(argv[3], "--moonshine-cached-decoder=" + moon() + "/cached_decode.int8.onnx");
  EXPECT_EQ(argv[4], "--tokens=" + moon() + "/tokens.txt");
  EXPECT_EQ(argv[5], fmt::format("--num-threads={}", voiceThreads()));
  EXPECT_TRUE(argv[6].starts_with(run_ + "/tavrin-asr-")) << argv[6];
  EXPECT_EQ(all[0]["cwd"], fs::path(fakeAsrPath(src_)).parent_path().string());
  EXPECT_EQ(readText(fs::path(fakeAsrPath(src_)).parent_path() / "asr-input.wav"), wav);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Speech, PicksTheMoonshineFilesThatExist) {
  // `firstOf` prefers the int8 file and takes the plain one only when int8 is absent and plain
  // exists. With neither there, it still returns the int8 name.
  const struct {
    VoiceLayout layout;
    const char* encoder;
  } rows[] = {
      {{.int8Encoder = false}, "encode.onnx"},
      {{.anyEncoder = false}, "encode.int8.onnx"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.encoder);
    install(r.layout);
    ASSERT_TRUE(transcribe(Context(), "RIFF"));
    EXPECT_EQ(runs().back()["argv"][1],
              std::string("--moonshine-encoder=") + moon() + "/" + r.encoder);
  }
}

TEST_F(Speech, RecognitionFailuresAndTheCallerLeaving) {
  install();
  const fs::path tools = fs::path(fakeAsrPath(src_)).parent_path();
  // The fake recognition tool fails while this file exists, so it must be removed before the next
  // step. "asr-sleep" below makes it hang in the same way.
  writeText(tools / "asr-fail", "");
  auto failed = transcribe(Context(), "RIFF");
  ASSERT_FALSE(failed);
  // The output is plain ASCII, so the cut falls at exactly 300 bytes, leaving 1748 of 2048.
  EXPECT_EQ(failed.error().message(), "speech recognition failed: exit status 1 " +
                                          std::string(300, 'x') + "\n…[truncated 1748 chars]");
  fs::remove(tools / "asr-fail");

  writeText(tools / "asr-sleep", "");
  auto [ctx, cancel] = withCancel(Context());
  std::optional<Result<std::string>> result;
  std::thread t([&, ctx = ctx] { result = transcribe(ctx, "RIFF"); });
  ASSERT_TRUE(waitUntil([&] { return fs::exists(tools / "asr-pid"); }));
  // The file holds two numbers separated by a space, and the second is the process group.
  const int pgid = std::stoi(readText((tools / "asr-pid").string())
                                 .substr(readText((tools / "asr-pid").string()).find(' ') + 1));
  cancel();
  t.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(result->error().message().starts_with("speech recognition failed: context canceled"));
  EXPECT_TRUE(waitUntil([&] { return !processGroupAlive(pgid); }, 1s));
  fs::remove(tools / "asr-sleep");
  // Succeeds only if the cancelled call released the transcribe lock.
  EXPECT_TRUE(transcribe(Context(), "RIFF"));
  EXPECT_TRUE(leftovers().empty());
}

TEST(RecognizedText, DecodesTheLastTextMember) {
  const std::pair<std::string, std::string> rows[] = {
      {R"({"text": "one"} {"text" : "two"})", "two"},
      {R"({"text":"say \"hi\""})", "say \"hi\""},
      {R"({"text": "caf\u00e9"})", "café"},
      {R"({"text": "\U0001F600!"})", "😀!"},
      {R"({"text": "\x41\101\t"})", "AA"},
      {R"({"text": "a\\b"})", "a\\b"},
      {R"({"text": "bad \q"})", ""},
      {"{\"text\": \"line\nbreak\"}", ""},
      {R"({"text": "\ud800"})", ""},
      {R"({"lang": "en"})", ""},
      {R"({"Text": "case"})", ""},
      {"", ""},
      {R"({"text": "  padded  "})", "padded"},
  };
  for (const auto& [output, text] : rows) {
    SCOPED_TRACE(output);
    EXPECT_EQ(recognizedText(output), text);
  }
  // Five MiB of filler before the member checks that the search still reaches the end of a large
  // output.
  std::string big(5 << 20, 'x');
  big += R"({"text": "at the end"})";
  EXPECT_EQ(recognizedText(big), "at the end");
}

}  // namespace
}  // namespace tavrin
