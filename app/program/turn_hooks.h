// The agent's intent notes, with the status facts from the missions and the projects. The
// program's upcalls take them; tests of whole turns too.
#pragma once

#include <functional>
#include <string>

#include "chat/chat.h"

namespace tavrin {

// Compiles the patterns of the instant sums and the intent notes, and returns the intent notes
// function (AgentHooks::intentNotes).
std::function<std::string(const Chat&, const std::string& text)> turnNotes();

}  // namespace tavrin
