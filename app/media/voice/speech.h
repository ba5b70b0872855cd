// The folder media/voice/ holds the local voice, what users see as the Voice tab, reading aloud
// and the microphone: installing the voice tools (voice_install.h), speaking and transcribing
// (here), making a text speakable (speakable.h) with its word lexicon (lexicon.h), and the routes
// (voice_routes.cpp).
//
// Speaking and transcribing with the local voice tools (media/voice/voice_install.h): `speak`
// runs the speech tool on a speakable text and returns the WAV it wrote; `transcribe` runs the
// recognition tool on a WAV recording and returns the English text it heard. Each call starts
// the tool afresh as a child in its own process group, through private temporary files removed
// on every path.
// Thread-safe: one speech run at a time in the process (the speak lock) and one recognition run
// at a time (the transcribe lock); a speech run and a recognition run may overlap. The caller's
// Context ends a run under way and kills its group.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavrin {

// The bytes of a WAV file of `text`, made speakable (media/voice/speakable.h), spoken by the Kokoro
// speaker `speaker` (passed to the tool as it is). Waits for the speak lock. Errors: "voice isn't
// installed"; "nothing to say" (nothing speakable left); "voice failed: <run error> <output>"
// (start failure, non-zero exit, the run limit of voicePace() passed (120 s) or `ctx` ended; the
// output cut at 300 bytes on a whole character); the read error of the output file when the tool
// wrote none.
[[nodiscard]] Result<std::string> speak(const Context& ctx, std::string_view text, int64_t speaker);

// The text the recognition tool hears in the WAV file `wav` (trimmed; empty when it heard nothing
// or printed no usable text). Waits for the transcribe lock. Errors: "voice isn't installed"; the
// write error of the temporary recording; "speech recognition failed: <run error> <output>".
[[nodiscard]] Result<std::string> transcribe(const Context& ctx, std::string_view wav);

// The value of the last "text" member in the recognition tool's output, decoded as a double-quoted
// string literal and trimmed; empty when there is none or it does not decode.
std::string recognizedText(std::string_view output);

// The folder of the voice's temporary files: $XDG_RUNTIME_DIR when it names a folder, else the
// data directory (both private to the user).
std::string voiceTempDir();

// The thread count given to both tools: the logical processors, at least 1 and at most 8.
int voiceThreads();

}  // namespace tavrin
