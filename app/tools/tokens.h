// The word splitter shared by the documentation search, the recipe book and the agent's lesson
// comparison. Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The terms of `text`, in order of appearance, repeats kept: every run of Unicode letters and
// digits, lower-cased, unless it is a stop-word ("the", "a", "how", "use", ...) or one byte long;
// then the parts of a camel-case run (split before an upper-case letter that follows a lower-case
// one or is followed by one) that are at least 3 bytes long and not stop-words.
// tokens("GetAsync") == {"getasync", "get", "async"}; tokens("CFrame") == {"cframe", "frame"}.
std::vector<std::string> tokens(std::string_view text);

}  // namespace tavrin
