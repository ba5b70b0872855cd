#include "program/upcalls.h"

#include <utility>

namespace tavrin {

void setUpcalls(Upcalls up) {
  setUpdateHooks(std::move(up.updates));
  setRuntimeHooks(std::move(up.runtime));
  setAgentHooks(std::move(up.agent));
  setPhoneHooks(std::move(up.phone));
  setImageHooks(std::move(up.images));
}

}  // namespace tavrin
