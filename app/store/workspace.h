// The user's workspace folder. Thread-safe.
#pragma once

#include <string>

namespace tavrin {

// The workspace folder (setting `workspace`), created when missing, made absolute. Never fails.
std::string workspaceRoot();

}  // namespace tavrin
