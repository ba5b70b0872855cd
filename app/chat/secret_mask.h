// Keeping a secret the owner typed into a chat out of the chat files once it is stored sealed
// elsewhere (a store credential). Part of the chat store (chat/store.h); thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chat/chat.h"

namespace tavrin {

// Secrets shorter than this are not masked: they would mask ordinary words.
inline constexpr size_t kMaskedSecretMin = 12;

// How a secret shows once masked: its first 8 and last 4 bytes around "…" ("rk_live_…wxyz"); "…"
// alone for one under 16 bytes.
std::string secretMask(std::string_view secret);

// `text` with each store credential in it, known by its published prefix (Stripe's rk_ and sk_
// keys, Shopify's shp…_ tokens) and at least 16 bytes long, replaced by its secretMask. For a text
// that goes out before any tool has sealed the credential, such as the title made from a first
// message. Pure.
std::string maskStoreKeys(std::string_view text);

// Keeps `secret` out of the chat files from now on (for this run): every later save writes
// `mask` in its place in message texts, reasoning, tool-call arguments, the summary and the title
// (a title made by titleFrom from a message holding the secret is made again from the masked
// message), so a running turn's own copy of the chat is masked when it is saved too; and the chat
// `id`, when not empty, is written again now. A secret under kMaskedSecretMin bytes, or one the
// mask holds, changes nothing. Errors: updateChat's (the mask holds for later saves all the same).
[[nodiscard]] Result<void> maskSecretInChats(std::string_view id, const std::string& secret,
                                             const std::string& mask);

// The title `chat` would be saved with now: the masks maskSecretInChats was given so far applied as
// a save applies them. For a title sent out from a copy of the chat that was saved earlier.
std::string maskedTitle(const Chat& chat);

}  // namespace tavrin
