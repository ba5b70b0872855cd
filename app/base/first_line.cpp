/*
 * Cuts without copying; with no line feed, npos keeps everything.
 */
#include "base/first_line.h"

namespace tavrin {

std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

}  // namespace tavrin
