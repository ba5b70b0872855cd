#include "images/print/image_hooks.h"

#include <utility>

#include "base/guarded.h"

namespace tavrin {
namespace {

Guarded<ImageHooks>& slot() {
  static auto* s = new Guarded<ImageHooks>();  // never freed: read by threads until exit
  return *s;
}

}  // namespace

void setImageHooks(ImageHooks hooks) { slot().set(std::move(hooks)); }

ImageHooks imageHooks() { return slot().get(); }

}  // namespace tavrin
