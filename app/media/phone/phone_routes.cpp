// The phone routes: status, setup, disconnect, the test text and the daily report's settings.
#include <map>
#include <string>

#include "http/event_hub.h"
#include "media/phone/phone_send.h"
#include "media/phone/phone_settings.h"
#include "media/phone/phone_setup.h"
#include "media/routes.h"

namespace tavrin {
namespace {

void getPhone(Request&, ResponseWriter& w) { writeJSONResp(w, 200, msgStatus()); }

void postPhone(Request& req, ResponseWriter& w) {
  // Members that are not texts, and a body that is not an object, give no fields.
  std::map<std::string, std::string> fields;
  if (auto body = decodeWithLimit(req, kSmallBodyLimit); body && body->is_object()) {
    for (const char* key : {"token", "user_id", "sid", "from", "to", "topic", "server"}) {
      std::string v;
      if (readString(*body, key, v)) fields[key] = std::move(v);
    }
  }
  auto answer = setupChannel(req.ctx, req.pathValue("ch"), fields);
  if (!answer) {
    writeJSONError(w, 400, answer.error().message());
    return;
  }
  Json status = msgStatus();
  (*answer)["status"] = status;
  broadcast("phone", status);
  writeJSONResp(w, 200, *answer);
}

// A change that was not saved is answered as an error, and the status stays as the file holds
// it: a channel that answered "disconnected" must not come back connected at the next start.
void deletePhone(Request& req, ResponseWriter& w) {
  if (auto saved = saveMsgOrRevert(disconnectChannel(req.pathValue("ch"))); !saved) {
    writeJSONError(w, 500, saved.error().message());
    return;
  }
  writeJSONResp(w, 200, msgStatus());
}

void postPhoneTest(Request&, ResponseWriter& w) {
  auto sent = notify("👋 Test from Tavrin — your phone link works.");
  if (!sent) {
    writeJSONError(w, 400, sent.error().message());
    return;
  }
  writeJSONResp(w, 200, Json{{"sent", *sent}});
}

void postPhoneReport(Request& req, ResponseWriter& w) {
  auto body = decodeWithLimit(req, kSmallBodyLimit);
  if (body && body->is_object()) {
    const Json* on = member(*body, "daily_report");
    const Json* hour = member(*body, "report_hour");
    const bool setOn = on && on->is_boolean();
    const bool setHour = hour && hour->is_number_integer() && hour->get<int64_t>() >= 0 &&
                         hour->get<int64_t>() <= 23;
    if (setOn || setHour) {
      auto saved = saveMsgOrRevert([&](MsgConfig& c) {
        if (setOn) c.daily_report = on->get<bool>();
        if (setHour) c.report_hour = static_cast<int>(hour->get<int64_t>());
      });
      if (!saved) {
        writeJSONError(w, 500, saved.error().message());
        return;
      }
    }
  }
  writeJSONResp(w, 200, msgStatus());
}

}  // namespace

void messagingRoutes(RouteGroup& routes) {
  routes.handle("GET /api/phone", getPhone);
  routes.handle("POST /api/phone/{ch}", postPhone);
  routes.handle("DELETE /api/phone/{ch}", deletePhone);
  routes.handle("POST /api/phone-test", postPhoneTest);
  routes.handle("POST /api/phone-report", postPhoneReport);
}

}  // namespace tavrin
