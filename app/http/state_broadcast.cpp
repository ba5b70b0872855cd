#include "http/state_broadcast.h"

#include "http/event_hub.h"

namespace tavrin {
namespace {

std::function<Json()>& source() {
  static auto* build = new std::function<Json()>;  // never freed: jobs may broadcast during exit
  return *build;
}

}  // namespace

void setStateSource(std::function<Json()> build) { source() = std::move(build); }

void broadcastState() {
  if (source()) broadcast("state", source()());
}

}  // namespace tavrin
