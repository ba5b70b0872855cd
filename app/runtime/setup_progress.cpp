#include "runtime/setup_progress.h"

namespace tavrin {

Progress& setupProgress() {
  static auto* p = new Progress();
  return *p;
}

}  // namespace tavrin
