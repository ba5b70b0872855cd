// The voice routes: the status and install (media/voice/voice_install.h), speaking and transcribing
// (media/voice/speech.h).
#include <string>

#include "base/log.h"
#include "base/thread_start.h"
#include "http/frame.h"
#include "media/routes.h"
#include "media/voice/speech.h"
#include "media/voice/voice_install.h"
#include "store/settings.h"

namespace tavrin {
namespace {

// The part of a /api/stt body that is kept.
constexpr size_t kRecordingMax = size_t{50} << 20;

void getVoice(Request&, ResponseWriter& w) { writeJSONResp(w, 200, voiceStatus()); }

void postVoice(Request&, ResponseWriter& w) {
  // Claimed before answering, so the answer already says "installing"; a refusal while one runs
  // goes nowhere.
  if (claimVoiceInstall()) {
    startThread([] {
      try {
        (void)runClaimedVoiceInstall(Context());  // the status carries the outcome
      } catch (const std::exception& e) {
        logf("[voice] internal error: {}", e.what());
      }
    }).detach();
  }
  writeJSONResp(w, 200, voiceStatus());
}

void postTTS(Request& req, ResponseWriter& w) {
  // A body that does not decode leaves the members empty: it has nothing to say.
  auto body = decode(req);
  const Json fields = body ? std::move(*body) : Json::object();
  std::string text;
  readString(fields, "text", text);
  int64_t voice = getSettings().voice;
  if (const Json* v = member(fields, "voice"); v != nullptr && !v->is_null()) {
    readInt(fields, "voice", voice);
  }
  auto wav = speak(req.ctx, text, voice);
  if (!wav) {
    writeJSONError(w, 400, wav.error().message());
    return;
  }
  w.header().set("Content-Type", "audio/wav");
  w.writeHeader(200);
  w.write(*wav);
}

void postSTT(Request& req, ResponseWriter& w) {
  std::string wav;
  std::string buf(size_t{1} << 16, '\0');
  // The first 50 MiB are kept and the rest is read away, so the client gets its answer; a read
  // error ends the body where it broke.
  for (;;) {
    auto n = req.readBody(buf.data(), buf.size());
    if (!n || *n == 0) break;
    if (wav.size() < kRecordingMax)
      wav.append(buf.data(), std::min(*n, kRecordingMax - wav.size()));
  }
  auto text = transcribe(req.ctx, wav);
  if (!text) {
    writeJSONError(w, 400, text.error().message());
    return;
  }
  writeJSONResp(w, 200, Json{{"text", *text}});
}

}  // namespace

void voiceRoutes(RouteGroup& routes) {
  routes.handle("GET /api/voice", getVoice);
  routes.handle("POST /api/voice", postVoice);
  routes.handle("POST /api/tts", postTTS);
  routes.handle("POST /api/stt", postSTT);
}

}  // namespace tavrin
