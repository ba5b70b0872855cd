// Whether a user's message asks for real work, the test behind the own cloud's work hint and the
// final review of cloud answers. Pure; thread-safe.
#pragma once

#include <string_view>

namespace tavrin {

// On the trimmed text: true when it holds a code fence (three backticks), or when it matches the
// hard-task pattern (runtime/cloud/own_cloud.h) and either reads as a task (looksLikeTask) or is
// longer than 40 bytes.
bool workTurn(std::string_view text);

}  // namespace tavrin
