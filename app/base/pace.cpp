#include "base/pace.h"

#include <cstdlib>

namespace tavrin {

bool testPace() {
  const char* v = std::getenv("TAVRIN_TEST_PACE");
  return v && *v;
}

}  // namespace tavrin
