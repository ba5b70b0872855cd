/*
 * Turns the bytes a server writes into messages, and builds the lines that go back to it.
 * LineSplitter::feed cuts the stream and hands on the lines that may be messages, decodeRpcLine
 * parses one of these, and rpcKind sorts the outcome by its method and id. A request can then be
 * given to replyToServer, while the result of a reply suits decodeToolsPage or callResultText,
 * according to what was asked. LineSplitter keeps state between calls; the other functions keep
 * none of their own.
 */
#include "tools/mcp/mcp_wire.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/process_state.h"
#include "base/unicode_text.h"

namespace tavrin {
namespace {

// A fixed ASCII set: unlike std::isspace, it does not depend on the locale and is well defined for
// a negative char.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A line buffer that grew for one long line is given back once that line is done.
constexpr size_t kKeptLineCapacity = 1 << 20;

// Escapes `text` as a JSON string.
std::string quoted(std::string_view text) { return toJSON(Json(std::string(text))); }

std::string readText(const Json& obj, std::string_view name) {
  std::string out;
  readString(obj, name, out);
  return out;
}

}  // namespace

bool LineSplitter::feed(std::string_view data,
                        const std::function<void(std::string_view)>& onLine) {
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    // Without a newline `nl` is npos, and substr then takes all the rest as one unfinished part.
    const std::string_view part = data.substr(0, nl);
    length_ += part.size();
    touched_ += part.size();
    if (kind_ != Kind::kSkipped) {
      // Blanks are stored while the line is undecided, since a "{" in a later piece makes them the
      // start of a message.
      line_.append(part);
      touched_ += part.size();
    }
    if (kind_ == Kind::kUndecided) {
      // Decided at the first non-blank byte, looking only at the new bytes: those before were
      // all blanks.
      const auto first = std::find_if(part.begin(), part.end(), [](char c) { return !isBlank(c); });
      touched_ += static_cast<size_t>(first - part.begin());
      if (first != part.end()) {
        kind_ = *first == '{' ? Kind::kMessage : Kind::kSkipped;
        if (kind_ == Kind::kSkipped) line_.clear();
      }
    }
    // Checked before the newline, so a line that is too long is not passed on even when its end
    // has arrived. With a limit of 10, nine bytes and then "0\n" give a length of 10 and pass;
    // nine and then "01" give 11 and fail.
    if (length_ > maxLine_) return false;
    if (nl == std::string_view::npos) return true;
    // The view points into line_, which is cleared next, so `onLine` must copy what it wants to
    // keep.
    if (kind_ == Kind::kMessage) onLine(line_);
    line_.clear();
    if (line_.capacity() > kKeptLineCapacity) line_.shrink_to_fit();
    kind_ = Kind::kUndecided;
    length_ = 0;
    data.remove_prefix(nl + 1);
  }
  return true;
}

std::optional<RpcMsg> decodeRpcLine(std::string_view line) {
  line = trimBlank(line);
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto v = parseJSON(line);
  if (!v) {
    // Tool output may hold bytes that are not UTF-8; they read as U+FFFD.
    std::string fixed = toValidUTF8(line);
    // Text the repair left unchanged would only fail to parse again, so the second attempt is for
    // altered lines.
    if (fixed == line) return std::nullopt;
    v = parseJSON(fixed);
    if (!v) return std::nullopt;
  }
  if (!v->is_object()) return std::nullopt;
  RpcMsg m;
  readString(*v, "jsonrpc", m.jsonrpc);
  if (const Json* id = member(*v, "id")) m.id = toJSON(*id);
  // A null method counts as absent, but one of another type, such as 7, rejects the whole line.
  if (const Json* method = member(*v, "method"); method && !method->is_null()) {
    if (!method->is_string()) return std::nullopt;
    m.method = method->get<std::string>();
  }
  if (const Json* p = member(*v, "params")) m.params = *p;
  if (const Json* r = member(*v, "result")) m.result = *r;
  if (const Json* e = member(*v, "error"); e && !e->is_null()) {
    RpcError err;
    if (e->is_object()) {
      readInt(*e, "code", err.code);
      readString(*e, "message", err.message);
    } else {
      err.message = toJSON(*e);
    }
    m.error = std::move(err);
  }
  return m;
}

// Goes by empty strings: a null id was stored as the text "null" and so counts as present, while a
// method sent as "" counts as absent.
RpcKind rpcKind(const RpcMsg& m) {
  if (!m.method.empty()) return m.id.empty() ? RpcKind::kNotification : RpcKind::kRequest;
  return m.id.empty() ? RpcKind::kOther : RpcKind::kResponse;
}

std::string rpcRequestLine(int64_t id, std::string_view method, const Json& params) {
  // fmt reads "{{" as one literal "{". The object stays open here so that the params can still be
  // added before the last "}".
  std::string line = fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":{})", id, quoted(method));
  if (!params.is_null()) line += ",\"params\":" + toJSON(params);
  return line + "}\n";
}

std::string rpcNotificationLine(std::string_view method, const Json& params) {
  std::string line = R"({"jsonrpc":"2.0","method":)" + quoted(method);
  if (!params.is_null()) line += ",\"params\":" + toJSON(params);
  return line + "}\n";
}

// The id is pasted in unquoted, so it must not be empty: `{"id":,` would not be JSON. Messages
// that rpcKind calls kRequest meet this.
std::string replyToServer(const RpcMsg& request, std::string_view workspace) {
  // The id goes back as the JSON text it came as.
  const std::string head = "{\"id\":" + request.id + ",\"jsonrpc\":\"2.0\",";
  if (request.method == "ping") return head + "\"result\":{}}\n";
  if (request.method == "roots/list") {
    Json root = Json::object();
    root["name"] = "Tavrin Workspace";
    root["uri"] = fileURI(workspace);
    Json result = Json::object();
    result["roots"] = Json::array({root});
    return head + "\"result\":" + toJSON(result) + "}\n";
  }
  return head + R"("error":{"code":-32601,"message":"not supported"}})" + "\n";
}

Json initializeParams() {
  // Members are added in alphabetical order here because toJSON writes them in the order they were
  // added.
  Json roots = Json::object();
  roots["listChanged"] = false;
  Json capabilities = Json::object();
  capabilities["roots"] = roots;
  Json client = Json::object();
  client["name"] = "Tavrin";
  client["version"] = appVersion();
  Json p = Json::object();
  p["capabilities"] = capabilities;
  p["clientInfo"] = client;
  p["protocolVersion"] = std::string(kMCPProtocolVersion);
  return p;
}

std::string fileURI(std::string_view path) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  std::string out = "file://";
  out.reserve(out.size() + path.size());
  for (char ch : path) {
    // Where char is signed, a byte from 0x80 up is negative; unsigned, it fails the ASCII test
    // below and prints as two hex digits, so "ü" gives %C3%BC.
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || (c < 0x80 && kKept.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void to_json(Json& j, const MCPTool& t) {
  j = Json::object();
  j["name"] = t.name;
  j["description"] = t.description;
  j["inputSchema"] = t.inputSchema;
  // Tests whether the hint is there, not its value, so a hint of false is still written.
  if (t.readOnlyHint) j["annotations"] = Json{{"readOnlyHint", *t.readOnlyHint}};
}

ToolsPage decodeToolsPage(const Json& result) {
  ToolsPage page;
  if (!result.is_object()) return page;
  // Read before the tools are checked, so a page whose tools member is unusable still yields its
  // cursor.
  readString(result, "nextCursor", page.nextCursor);
  const Json* tools = member(result, "tools");
  if (!tools || !tools->is_array()) return page;
  for (const Json& item : *tools) {
    if (!item.is_object()) continue;
    MCPTool t;
    readString(item, "name", t.name);
    if (t.name.empty()) continue;
    readString(item, "description", t.description);
    if (const Json* s = member(item, "inputSchema")) t.inputSchema = *s;
    if (const Json* a = member(item, "annotations"); a && a->is_object()) {
      bool hint = false;
      // Set only when a boolean was read: "yes" leaves the hint absent instead of false.
      if (readBool(*a, "readOnlyHint", hint)) t.readOnlyHint = hint;
    }
    page.tools.push_back(std::move(t));
  }
  return page;
}

MCPCallResult callResultText(const Json& result) {
  MCPCallResult out;
  if (!result.is_object()) {
    out.text = "(no output)";
    return out;
  }
  bool isError = false;
  readBool(result, "isError", isError);
  out.ok = !isError;
  std::string text;
  if (const Json* content = member(result, "content"); content && content->is_array()) {
    for (const Json& item : *content) {
      if (!item.is_object()) continue;
      const std::string type = readText(item, "type");
      if (type == "text") {
        text += readText(item, "text");
      } else if (type == "image") {
        text += "[image returned: " + readText(item, "mimeType") + "]";
      } else if (type == "resource") {
        // A compact re-encoding of the server's object (member order and number spelling may
        // change; only the model reads it).
        if (const Json* r = member(item, "resource")) text += toJSON(*r);
      } else {
        text += "[" + type + " content]";
      }
      // Even an item with empty text adds its line end; the trim below removes those at the edges,
      // not those between items.
      text += '\n';
    }
  }
  out.text = std::string(trimSpace(text));
  // Tested after trimming, so content of blanks alone gives way to structuredContent: "  " beside
  // {"n":1} reads as {"n":1}.
  if (out.text.empty()) {
    if (const Json* s = member(result, "structuredContent"); s && !s->is_null()) {
      out.text = toJSON(*s);
    }
  }
  if (out.text.empty()) out.text = "(no output)";
  return out;
}

}  // namespace tavrin
