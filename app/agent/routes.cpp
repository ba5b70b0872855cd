#include "agent/routes.h"

namespace tavrin {

void growthRoutes(RouteGroup& /*routes*/) {}

}  // namespace tavrin
