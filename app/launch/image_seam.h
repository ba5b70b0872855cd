// What the launch uses of the image area: the drawing tools, their print-art prompt helpers, the
// resume waiter and the install note, in one record that the drawing moves (launch_business,
// grow_catalog, business_review, edit_site) take as a parameter whose default is the image area's
// own functions; tests pass stubs. Thread-safe: the record holds no state of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/tool.h"

namespace tavrin {

struct LaunchImageTools {
  // The run functions of generate_image and make_mockup.
  std::function<ToolOutcome(const Context&, const Args&)> generate;
  std::function<ToolOutcome(const Context&, const Args&)> mockup;
  // (design prompt, product name) → (garment kind, fabric colour).
  std::function<std::pair<std::string, std::string>(std::string_view, std::string_view)>
      briefGarment;
  // (design prompt, product name, garment, fabric colour) → (artwork prompt, background colour).
  std::function<std::pair<std::string, std::string>(std::string_view, std::string_view,
                                                    std::string_view, std::string_view)>
      artworkPrompt;
  // Registers the chat's resume waiter (one per chat).
  std::function<void(const std::string& chatID, const std::string& message)> resumeWhenReady;
  // The note for the model about the running install.
  std::function<std::string()> installNote;
};

// The image area's own functions, every member set.
LaunchImageTools launchImageTools();

}  // namespace tavrin
