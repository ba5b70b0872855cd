#include "program/routes.h"

#include <memory>

#include "agent/turn/open_api.h"
#include "agent/turn/turn_routes.h"
#include "agent/upkeep/routes.h"
#include "chat/routes.h"
#include "http/embedded_files.h"
#include "http/event_hub.h"
#include "http/event_stream.h"
#include "http/frame.h"
#include "http/static_files.h"
#include "images/routes.h"
#include "instance/routes.h"
#include "media/routes.h"
#include "missions/routes.h"
#include "program/settings_routes.h"
#include "runtime/setup/routes.h"
#include "sites/routes.h"
#include "updates/routes.h"

namespace tavrin {

Router buildRouter() {
  Router r;
  RouteGroup groups(r);
  projectRoutes(groups);
  messagingRoutes(groups);
  missionRoutes(groups);
  growthRoutes(groups);
  videoRoutes(groups);
  socialRoutes(groups);
  tavrinCloudRoutes(groups);
  updateRoutes(groups);
  imageRoutes(groups);
  voiceRoutes(groups);
  usageRoutes(groups);

  // Outside the guard: the page itself, and whatever no other pattern takes.
  r.handle("/", staticFileHandler(embeddedFiles(), "ui/"));
  pingRoute(r);

  stateRoutes(groups);
  r.handle("GET /api/events", localOnly(eventStreamHandler(eventHub())));
  setupRoutes(groups);
  chatRoutes(groups);
  turnRoutes(groups);
  settingsRoutes(groups);
  modelRoutes(groups);
  memoryRoutes(groups);
  mcpRoutes(groups);
  // The hand-over between instances, and the open API for other programs and pages.
  windowAndQuitRoutes(r);
  openApiRoutes(r);
  return r;
}

Handler routes() {
  auto router = std::make_shared<const Router>(buildRouter());
  return [router](Request& req, ResponseWriter& w) {
    // No answer may be shown inside another site's frame, where clicks meant for that site would
    // press the program's buttons. Set on every answer, so no page or file route can forget it.
    w.header().set("X-Frame-Options", "DENY");
    w.header().set("Content-Security-Policy", "frame-ancestors 'none'");
    router->serve(req, w);
  };
}

}  // namespace tavrin
