/*
 * Continues a chat by itself once the image engine can be used. A request registers the chat and
 * starts a detached thread, which polls until the engine is ready, the installation has failed or
 * the time limit is over, and in the first case runs a new turn with the stored message. The set
 * of waiting chats is shared by all threads and allows one waiter per chat.
 */
#include "images/engine/resume.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "agent/turn/turn.h"
#include "base/clock.h"
#include "base/env_switches.h"
#include "base/json.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "http/event_hub.h"
#include "images/engine/image_install.h"
#include "images/engine/image_server.h"
#include "images/engine/image_tiers.h"
#include "runtime/image_swap.h"

namespace tavrin {

namespace {

struct Waiting {
  std::mutex mu;
  std::set<std::string> chats;  // guarded by mu
};

Waiting& waiting() {
  // Never freed, because a detached waiter may still use it while the program exits.
  static auto* w = new Waiting();
  return *w;
}

void waitThenResume(const std::string& chatID, const std::string& message) {
  const ImagesPace pace = imagesPace();
  const auto deadline = steadyNow() + pace.resumeLimit;
  while (steadyNow() < deadline) {
    sleepFor(Context(), pace.resumeTick);
    // Readiness is looked at before the error, so an error left from an earlier attempt does not
    // stop a chat whose engine works.
    if (imagesReady()) {
      broadcast("toast", Json{{"text", "🎨 Image engine ready — Tavrin is continuing your project."}});
      ChatRequest req;
      req.chat_id = chatID;
      req.text = "✅ (Automatic) The image engine finished installing. " + message;
      req.source = "auto";
      (void)runTurnSync(Context(), std::move(req));
      broadcast("chat_updated", Json{{"id", chatID}});
      return;
    }
    auto [install, err] =
        imageEngine().locked([](ImgState& s) { return std::pair{s.install, s.err}; });
    // An error counts as final only when no installation is running; during a new attempt the wait
    // goes on.
    if (!install && !err.empty()) return;
  }
}

}  // namespace

bool imagesReady() {
  if (envSwitchOn(EnvSwitch::kSDURL)) return true;
  return imgInstalled().second && !imageUpgradeInProgress().first;
}

std::string imageInstallNote() {
  const Json status = imgStatus();
  auto [install, err] =
      imageEngine().locked([](ImgState& s) { return std::pair{s.install, s.err}; });
  if (!err.empty() && !install) {
    return "Image engine install failed: " + err + " (retry from Settings → Images).";
  }
  std::string piece;
  double done = 0, total = 0;
  if (status.contains("progress") && status["progress"].is_object()) {
    readDouble(status["progress"], "total", total);
    readDouble(status["progress"], "done", done);
  }
  // The check avoids a division by zero before the total is known. 1 of 4 gives " — 25%
  // downloaded".
  if (total > 0) piece = fmt::format(" — {:.0f}% downloaded", done / total * 100);
  std::string gb;
  readString(status, "download_gb", gb);
  return fmt::format(
      "The image engine is downloading for the first time ({} GB, one time{}). Images are NOT "
      "made yet; Tavrin will continue automatically when it's ready.",
      gb, piece);
}

void resumeWhenImagesReady(const std::string& chatID, const std::string& message) {
  if (chatID.empty()) return;
  {
    std::lock_guard lock(waiting().mu);
    // A second request for a chat that is already waiting is dropped, and the first message is the
    // one used.
    if (!waiting().chats.insert(chatID).second) return;
  }
  auto job = [chatID, message] {
    // An exception leaving the thread would end the program. Caught here, it also lets the chat be
    // removed below, so it can wait again later.
    try {
      waitThenResume(chatID, message);
    } catch (const std::exception& e) {
      logf("[images] resume: {}", e.what());
    }
    std::lock_guard lock(waiting().mu);
    waiting().chats.erase(chatID);
  };
  try {
    startThread(std::move(job)).detach();
  } catch (const std::exception& e) {
    // The job never ran, so its own clean-up did not either; the chat has to be removed here.
    logf("[images] resume: {}", e.what());
    std::lock_guard lock(waiting().mu);
    waiting().chats.erase(chatID);
  }
}

int resumeWaitersForTest() {
  std::lock_guard lock(waiting().mu);
  return static_cast<int>(waiting().chats.size());
}

}  // namespace tavrin
