// The documentation corpus compiled into the program and the notices that ship with it. The build
// chooses the corpus (cmake/docs_corpus.cmake): the prepared corpus from the shared data folder,
// an API-only corpus made from a type package, or none; and makes its search index image
// (knowledge_image.h). Read-only data; thread-safe.
#pragma once

#include <string_view>

namespace tavrin {

struct DocsCorpus {
  std::string_view index;    // the corpus's index image; empty when the build carries none
  std::string_view notices;  // licence and attribution texts of the corpus; empty with no corpus
  std::string_view source;   // "shared", "package" or "none"
};

const DocsCorpus& docsCorpus();

}  // namespace tavrin
