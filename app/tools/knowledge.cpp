#include "tools/knowledge.h"

namespace tavrin {

// No corpus is compiled in yet: the index is empty.
const KnowledgeIndex& knowledge() {
  static const auto* index = new KnowledgeIndex();  // built once; static init waits for it
  return *index;
}

}  // namespace tavrin
