#include "missions/routes.h"

namespace tavrin {

void missionRoutes(RouteGroup& /*routes*/) {}

}  // namespace tavrin
