#include "media/phone/messaging.h"

#include <exception>
#include <functional>
#include <system_error>

#include "base/context.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "media/phone/phone_poll.h"
#include "media/phone/phone_send.h"
#include "media/phone/phone_settings.h"

namespace tavrin {
namespace {

void startLoop(const char* name, std::function<void(const Context&)> loop) {
  startThread([name, loop = std::move(loop)] {
    try {
      loop(Context());
    } catch (const std::exception& e) {
      logf("[phone] {} stopped: internal error: {}", name, e.what());
    }
  }).detach();
}

}  // namespace

void startMessaging() {
  startLoop("telegram poll", pollTelegram);
  startLoop("poll", pollSlow);
  startLoop("daily report", dailyReportLoop);
}

void notifyAsync(std::string text) {
  try {
    startThread([text = std::move(text)] {
      try {
        if (loadMsg().connected().empty()) return;
        (void)notify(text);
      } catch (const std::exception& e) {
        logf("[phone] internal error: {}", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    logf("[phone] no thread for a notice: {}", e.what());
  }
}

}  // namespace tavrin
