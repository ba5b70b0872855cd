#include "media/messaging.h"

namespace tavrin {

// No phone channel exists yet: there are no tasks to start and nobody to notify.
void startMessaging() {}
void notifyAsync(std::string) {}

}  // namespace tavrin
