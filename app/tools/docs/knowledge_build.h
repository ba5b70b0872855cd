// Making the documentation index's read-only image (knowledge_image.h) from a corpus: done once
// by the build (tavrin_docs_index), and by tests from small corpora. Pure function; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin {

// The index image of a gzip stream of JSON lines, one record per line with the members "t"
// (title), "k" (kind: "class", "method", ..., "guide", "meta"), "u" (web address) and "x" (text).
// Data that is not gzip gives an empty index; a damaged or cut stream, or a line over 8 MiB, ends
// the reading and keeps the records read so far; a line that is not a JSON object is skipped. A
// record of kind "meta" gives the image's meta text (the last one wins) and is not indexed. Each
// title token weighs 3 and each text token 1. The records are tokenized on `threads` threads (0:
// up to 8, as the machine has cores, for a corpus of some thousand records); the image is the same
// byte for byte for any count. Errors: kTooLarge when the image would pass 4 GiB.
[[nodiscard]] Result<std::string> buildKnowledgeImage(std::string_view gz, size_t threads = 0);

}  // namespace tavrin
