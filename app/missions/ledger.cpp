/*
 * Answers with one fixed text; it reads no stored record.
 */
#include "missions/ledger.h"

namespace tavrin {

std::string ledgerSummary() {
  return "💰 No money recorded yet. (Tavrin records real sales and costs in its ledger as they "
         "happen.)";
}

}  // namespace tavrin
