#include "sites/routes.h"

namespace tavrin {

void projectRoutes(RouteGroup& /*routes*/) {}

}  // namespace tavrin
