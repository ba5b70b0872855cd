#include "images/routes.h"

namespace tavrin {

void imageRoutes(RouteGroup& /*routes*/) {}

}  // namespace tavrin
