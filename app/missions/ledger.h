// The money ledger's summary for the owner. Thread-safe.
#pragma once

#include <string>

namespace tavrin {

// The profit report; never empty. While nothing is recorded: "💰 No money recorded yet. (Tavrin
// records real sales and costs in its ledger as they happen.)". No sales or costs are recorded
// by this program so far, so that is the answer.
std::string ledgerSummary();

}  // namespace tavrin
