// The MCP wire: JSON-RPC 2.0 messages, one JSON object a line, on a server's standard input and
// output. Reading lines (LineSplitter), decoding a line (decodeRpcLine), the lines the client
// writes (members in alphabetical order), the answers to a server's own requests, and the
// readings of a tool listing and of a tool result. Pure functions; LineSplitter is one reader's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavrin {

// The protocol version and the longest line the client reads.
inline constexpr std::string_view kMCPProtocolVersion = "2025-06-18";
inline constexpr size_t kMCPMaxLine = 32u << 20;

// Splits a byte stream into lines ("\n" removed) of at most `maxLine` bytes. Lines that cannot be
// a message (their first non-blank byte is not "{") are counted but not kept, so junk output of
// any amount takes no memory beyond one read. Each byte is looked at once, however the stream is
// cut into pieces.
class LineSplitter {
 public:
  explicit LineSplitter(size_t maxLine = kMCPMaxLine) : maxLine_(maxLine) {}
  // Passes each complete line that may be a message to `onLine`. Returns false once a line has
  // grown past maxLine; the splitter must not be fed after that.
  bool feed(std::string_view data, const std::function<void(std::string_view)>& onLine);

  // How many times a byte was searched or copied since construction: the splitter's work, for the
  // tests that keep it in proportion to the input (wall time also pays the page faults of a
  // growing line, which no test can control).
  size_t bytesTouchedForTest() const { return touched_; }

 private:
  // What the current line's first non-blank byte said; undecided while it is all blanks.
  enum class Kind { kUndecided, kMessage, kSkipped };

  const size_t maxLine_;
  std::string line_;  // the current line unless it is skipped
  size_t length_ = 0;  // the current line's length so far
  Kind kind_ = Kind::kUndecided;
  size_t touched_ = 0;
};

struct RpcError {
  int64_t code = 0;
  std::string message;
};

// One message from a server.
struct RpcMsg {
  std::string jsonrpc;
  // The id as JSON text: a compact re-encoding of what was sent, so a number stays a number and
  // a string a string ("1" never matches 1); empty when there is no id member (null is "null").
  std::string id;
  std::string method;
  Json params;  // null when absent
  Json result;  // null when absent
  std::optional<RpcError> error;
};

// A line as a message: white space trimmed, it must begin with "{" and decode as a JSON object
// whose method, when present, is a string. Invalid UTF-8 becomes U+FFFD. An error member that is
// not an object, or whose code is not an integer, still makes an error (code 0), so a request is
// never left waiting by a malformed reply. nullopt for anything else (banner text, a list, "{").
std::optional<RpcMsg> decodeRpcLine(std::string_view line);

enum class RpcKind {
  kRequest,       // method and id: the server asks; answer with replyToServer
  kNotification,  // method, no id
  kResponse,      // id, no method: the reply to one of ours
  kOther,         // neither: ignored
};
RpcKind rpcKind(const RpcMsg& m);

// The client's lines, each ending in "\n", members in alphabetical order.
// A request with a numeric id; `params` null is left out.
std::string rpcRequestLine(int64_t id, std::string_view method, const Json& params);
// A notification; `params` null is left out.
std::string rpcNotificationLine(std::string_view method, const Json& params = nullptr);
// The answer to a server's request `request` (kRequest), echoing its id: "ping" gets an empty
// result, "roots/list" the one root "Tavrin Workspace" at `workspace`, anything else the error
// -32601 "not supported".
std::string replyToServer(const RpcMsg& request, std::string_view workspace);

// The parameters of "initialize": protocol version, roots capability without list changes, and
// the client's name and version.
Json initializeParams();

// "file://" and the absolute path `path`, percent-encoded by the path rules of RFC 3986: letters,
// digits, "-._~!$&'()*+,;=:@/" stay, every other byte becomes %XX ("/a b%" -> "file:///a%20b%25").
std::string fileURI(std::string_view path);

// One tool as a server lists it.
struct MCPTool {
  std::string name;
  std::string description;
  // The input schema: a compact re-encoding of what the server sent (member order and number
  // spelling may change; only the model reads it); null when absent.
  Json inputSchema;
  std::optional<bool> readOnlyHint;  // annotations.readOnlyHint; absent is not false
};
// {name, description, inputSchema, annotations {readOnlyHint}}; annotations left out when the hint
// is absent.
void to_json(Json& j, const MCPTool& t);

// One page of a "tools/list" result. A result that is not an object gives no tools and no cursor;
// items that are not objects or have no name are left out (a nameless tool cannot be called);
// wrongly typed members count as absent.
struct ToolsPage {
  std::vector<MCPTool> tools;
  std::string nextCursor;
};
ToolsPage decodeToolsPage(const Json& result);

// A "tools/call" result as the model reads it: each content item as one line (text; "[image
// returned: <mime>]"; a resource's compact JSON text; "[<type> content]"), trimmed; else the
// structuredContent's JSON text; else "(no output)". ok is false when isError is true. Parts that
// do not decode count as absent.
struct MCPCallResult {
  std::string text;
  bool ok = true;
};
MCPCallResult callResultText(const Json& result);

}  // namespace tavrin
