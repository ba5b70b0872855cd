// Facts about the operating system for texts that name it.
// Thread-safe.
#pragma once

#include <string_view>

namespace tavrin {

// The operating system's name for texts shown to the user or the model: "Linux".
std::string_view osName();


}  // namespace tavrin
