// Reading gzip-compressed text line by line as it inflates (zlib), without holding the whole text.
// Used for the embedded documentation corpus. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// Inflates `gz` (one gzip member or several in a row) and passes each piece of output to
// `onChunk` as it comes; `onChunk` returns false to stop early (a success). Errors:
// kInvalidArgument "gzip: ..." when the data is not gzip, is damaged or ends part-way; the pieces
// before the fault have been passed.
[[nodiscard]] Result<void> inflateGzip(std::string_view gz,
                                       const std::function<bool(std::string_view)>& onChunk);

// Inflates `gz` and passes each line to `onLine` without its "\n" (a "\r" before it stays); a last
// line without "\n" is passed too. Reading stops at the first fault: kInvalidArgument as
// inflateGzip (a partial line read before the fault is passed), or kTooLarge "line longer than
// <maxLine> bytes" (that line is not passed). The lines before the fault have been passed.
[[nodiscard]] Result<void> forEachGzipLine(std::string_view gz, size_t maxLine,
                                           const std::function<void(std::string_view)>& onLine);

}  // namespace tavrin
