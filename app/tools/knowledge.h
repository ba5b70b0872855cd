// The offline documentation index, built once on first use from the corpus compiled into the
// program. Thread-safe: a call made while the index is being built waits for it.
#pragma once

#include <string>

namespace tavrin {

struct KnowledgeIndex {
  std::string meta;  // the corpus's one-line description
};

// The index; every call returns the same one. Start-up loads it in the background.
const KnowledgeIndex& knowledge();

}  // namespace tavrin
