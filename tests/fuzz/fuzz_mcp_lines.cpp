// The output reader of an MCP server on any bytes: split into lines (in pieces of any size, as
// reads deliver them), each decoded and handled as the reader does. What must hold: nothing
// crashes or throws, every line kept is at most the limit and begins (after blanks) with "{", and
// every line the client would write back is one JSON object on one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "tools/mcp/mcp_wire.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

void require(bool fact) {
  if (!fact) std::abort();
}

void checkLine(std::string_view written) {
  require(!written.empty() && written.back() == '\n');
  require(written.find('\n') == written.size() - 1);
  auto v = tavrin::parseJSON(written);
  require(v && v->is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  tavrin::fuzz::reached();  // every input goes to the readers themselves
  // The first byte picks the read size; a small limit lets long lines hit it.
  const size_t piece = 1 + data[0] % 64;
  const size_t limit = data[0] & 0x80 ? 64 : tavrin::kMCPMaxLine;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  tavrin::LineSplitter splitter(limit);
  auto onLine = [&](std::string_view line) {
    require(line.size() <= limit);
    const size_t start = line.find_first_not_of(" \t\r\v\f");
    require(start != std::string_view::npos && line[start] == '{');
    auto m = tavrin::decodeRpcLine(line);
    if (!m) return;
    switch (tavrin::rpcKind(*m)) {
      case tavrin::RpcKind::kRequest:
        checkLine(tavrin::replyToServer(*m, "/home/u/Tavrin Workspace"));
        break;
      case tavrin::RpcKind::kResponse: {
        auto text = tavrin::callResultText(m->result);
        require(!text.text.empty());
        (void)tavrin::toJSON(tavrin::Json(text.text));
        auto page = tavrin::decodeToolsPage(m->result);
        for (const auto& t : page.tools) {
          require(!t.name.empty());
          (void)tavrin::toJSON(tavrin::Json(t));
        }
        break;
      }
      case tavrin::RpcKind::kNotification:
        checkLine(tavrin::rpcNotificationLine(m->method, m->params));
        break;
      case tavrin::RpcKind::kOther:
        break;
    }
  };
  while (!input.empty()) {
    const size_t n = std::min(piece, input.size());
    if (!splitter.feed(input.substr(0, n), onLine)) break;
    input.remove_prefix(n);
  }
  return 0;
}
