#include "runtime/routes.h"

namespace tavrin {

void tavrinCloudRoutes(RouteGroup& /*routes*/) {}

}  // namespace tavrin
