// The company history: company/HISTORY.md in the data directory, a plain-text log of what
// happened in the owner's businesses (results, reviews, money, stores, letters), one line per
// event, only ever appended. Many tasks append at once without a lock: each line is one append
// write. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {

// Appends "- 2026-12-13 18:05 — <text>\n" (local time now). The folder is made (0755) and the
// file created (0644) when missing. Failures are dropped without a message.
void appendHistory(std::string_view text);

// The history's last `maxBytes` bytes after "…" when it is longer, else all of it; empty when
// missing or unreadable.
std::string companyHistory(size_t maxBytes);

}  // namespace tavrin
