#include "agent/loop/execute_tool.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <utility>

#include "agent/loop/approvals_inbox.h"
#include "agent/loop/repeat_checks.h"
#include "agent/request/lessons.h"
#include "agent/request/user_first.h"
#include "agent/turn.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "chat/store.h"
#include "store/data_dir.h"
#include "store/settings.h"
#include "store/settings_save.h"
#include "store/workspace.h"
#include "tools/checks/code_checks.h"
#include "tools/files/paths.h"
#include "tools/table/tool_table.h"
#include "tools/tool_names.h"

namespace tavrin {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kChatApprovalWait = std::chrono::minutes(30);
constexpr milliseconds kLongApprovalWait = std::chrono::hours(24);
constexpr size_t kInboxPreview = 1500;

std::atomic<milliseconds::rep> chatWaitForTest{0};
std::atomic<milliseconds::rep> longWaitForTest{0};

milliseconds approvalTimeout(const std::string& source) {
  const bool longer = source == "mission" || source == "phone";
  const auto test = (longer ? longWaitForTest : chatWaitForTest).load();
  if (test > 0) return milliseconds(test);
  return longer ? kLongApprovalWait : kChatApprovalWait;
}

const char* const kDeclined =
    "The user declined this action. Don't retry it; ask them or suggest another approach.";
const char* const kLookedAround =
    "\n\n[Note: you've looked around enough. Stop listing/reading and start making the thing now "
    "(write_file / build_website / launch_business), or answer the user.]";

// How a found tool is run.
struct Found {
  std::string title;
  std::string risk;
  std::function<ToolOutcome(const Context&)> run;
};

std::optional<Found> findTool(const std::string& name, const Args& args, bool argsParsed,
                              const MCPToolRefs& refs) {
  if (const ToolDef* def = activeTool(name)) {
    return Found{name, def->risk, [def, args](const Context& ctx) { return def->run(ctx, args); }};
  }
  auto it = refs.find(name);
  if (it == refs.end()) return std::nullopt;
  const MCPToolRef& ref = it->second;
  // The decoded arguments, so a repaired text (a fence, a trailing comma) reaches the server as
  // valid JSON.
  std::string text = argsParsed ? toJSON(args.json()) : std::string("{}");
  return Found{ref.server + " → " + ref.tool, ref.readOnlyHint.value_or(false) ? "read" : "mcp",
               [ref, text](const Context& ctx) {
                 if (!ref.call) return ToolOutcome{"error: the server is not connected", false, {}};
                 return ref.call(ctx, ref.tool, text);
               }};
}

void sendToolCall(Turn& turn, const std::string& callID, const std::string& name,
                  const std::string& title, const std::string& raw, const std::string& risk,
                  const std::optional<std::string>& summary) {
  Json ev = turnEvent("tool_call");
  ev["call_id"] = callID;
  ev["name"] = name;
  ev["title"] = title;
  ev["args"] = cutText(raw, kShownArgs);
  ev["risk"] = risk;
  if (summary) ev["summary"] = *summary;
  turn.send(std::move(ev));
}

// The lines of `text` split at "\n"; an empty text is one empty line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool isFileTool(std::string_view name) {
  return name == tool_name::kListDir || name == tool_name::kReadFile ||
         name == tool_name::kSearchFiles || name == tool_name::kWriteFile ||
         name == tool_name::kEditFile;
}

// The file a call's "path" reaches (links followed), for the tools whose path the approval rules
// look at; "" for the rest.
std::string pathTarget(std::string_view name, std::string_view risk, const Args& args) {
  return isFileTool(name) || risk == "write" ? writeTarget(args.str("path")) : "";
}

// Whether a file tool's path reaches the program's own files (settings with their tokens, the MCP
// configuration, ...): the data directory, apart from a workspace the owner put inside it. A
// search also when its folder holds the data directory, as its walk goes in there.
bool reachesOwnFiles(std::string_view name, const std::string& target) {
  if (!isFileTool(name) || target.empty()) return false;
  const std::string data = dataDir();
  const std::string ws = workspaceRoot();
  if (inside(data, ws) && !inside(ws, data) && inside(ws, target)) return false;
  if (inside(data, target)) return true;
  return name == tool_name::kSearchFiles && inside(target, data);
}

// needsApproval with the call's path already followed to `target` (pathTarget).
bool approvalFor(std::string_view name, std::string_view risk, const Chat& chat,
                 const std::string& target) {
  // The program's own files ask whatever the tool's risk, and the workspace rule does not free
  // them: a workspace may be the home folder that holds them.
  const bool ownFiles = reachesOwnFiles(name, target);
  const ToolDef* def = toolByName(name);
  const bool askFirst = def != nullptr && def->askFirst;
  if (!ownFiles && !askFirst && risk != "write" && risk != "exec" && risk != "mcp") return false;
  Settings s = getSettings();
  if (!ownFiles && risk == "write" && !s.ask_workspace_writes) {
    if (inside(workspaceRoot(), target)) return false;
  }
  if (s.trust_mode) return false;
  const std::string key(name);
  if (auto it = s.auto_approve.find(key); it != s.auto_approve.end() && it->second) return false;
  auto it = chat.allowed.find(key);
  return !(it != chat.allowed.end() && it->second);
}

// "File: <path>" of a write preview, naming the file the write really reaches.
std::string previewFile(const Args& args) {
  const std::string path = resolvePath(args.str("path"));
  const std::string target = writeTarget(args.str("path"));
  if (target == path) return "File: " + path;
  return fmt::format("File: {} (through the link {})", target, path);
}

// A remembered approval that could not be saved is said so in the turn: it would be gone after a
// reload or a restart.
void approvalNotSaved(Turn& turn, std::string_view holds, const Error& e) {
  Json ev = turnEvent("error");
  ev["text"] = fmt::format("The approval holds for {} only: {}", holds, e.message());
  turn.send(std::move(ev));
}

}  // namespace

bool decisionRuns(std::string_view decision) {
  return decision == "once" || decision == "allow" || decision == "chat" || decision == "always";
}

bool needsApproval(std::string_view name, std::string_view risk, const Chat& chat,
                   const Args& args) {
  return approvalFor(name, risk, chat, pathTarget(name, risk, args));
}

std::string approvalPreview(std::string_view name, const Args& args, std::string_view raw) {
  if (name == tool_name::kEditFile) {
    std::string out = previewFile(args) + "\n\n";
    const std::string oldText = cutText(args.str("old_text"), 2500);
    const std::string newText = cutText(args.str("new_text"), 2500);
    for (std::string_view l : lines(oldText)) out.append("- ").append(l).append("\n");
    for (std::string_view l : lines(newText)) out.append("+ ").append(l).append("\n");
    return out;
  }
  if (name == tool_name::kWriteFile) {
    return fmt::format("{}\n\n{}", previewFile(args), cutText(args.str("content"), 5000));
  }
  if (name == tool_name::kRunCommand) {
    return fmt::format("{}\n\n(in {})", args.str("command"), resolvePath(args.str("cwd")));
  }
  if (name == tool_name::kPublishSite) {
    if (!getSettings().netlify_token.empty()) {
      return fmt::format(
          "Puts the {} website online permanently on your Netlify account, so anyone with the "
          "link can visit and buy.",
          args.str("project"));
    }
    return fmt::format(
        "Puts the {} website online with a free public link, so anyone with the link can visit "
        "and buy.\nThe link works while this PC and Tavrin are on. For a permanent address, add a "
        "free Netlify token in the project's Publish menu.",
        args.str("project"));
  }
  const ToolDef* def = toolByName(name);
  if (def != nullptr && args.json().size() <= 3) {
    std::string out = def->desc;
    for (const auto& [key, value] : args.json().items()) {
      out += fmt::format("\n• {}: {}", key, cutText(args.str(key), 200));
    }
    return out;
  }
  auto parsed = parseJSON(raw);
  return cutText(parsed ? toJSONIndent(*parsed) : std::string(raw), 6000);
}

std::string waitApproval(Turn& turn, const std::string& callID, std::string_view name,
                         std::string_view raw, const std::string& title, const Args& args,
                         const std::string& risk) {
  std::shared_ptr<Channel<std::string>> slot = turn.addApproval(callID);
  std::string preview = approvalPreview(name, args, raw);
  // A call of a server's tool without arguments would show the owner a bare "{}" (or nothing):
  // its title names the server and the tool instead.
  if (const std::string_view bare = trimSpace(preview);
      toolByName(name) == nullptr && (bare.empty() || bare == "{}" || bare == "null")) {
    preview = title + ", with no arguments";
  }
  Json ev = turnEvent("approval");
  ev["call_id"] = callID;
  ev["name"] = name;
  ev["title"] = title;
  ev["risk"] = risk;
  ev["preview"] = preview;
  turn.send(std::move(ev));

  inboxAdd(PendingApproval{.call_id = callID,
                           .turn_id = turn.id,
                           .chat_id = turn.chatID,
                           .title = title,
                           .risk = risk,
                           .preview = cutText(preview, kInboxPreview),
                           .tool = std::string(name),
                           .source = turn.source,
                           .time = static_cast<int64_t>(std::time(nullptr))});
  const bool countedOut = turn.source != "mission";
  if (countedOut) onUserTurn(false);

  const auto until = std::chrono::steady_clock::now() + approvalTimeout(turn.source);
  std::optional<std::string> decision = slot->recvUntil(turn.ctx, until);

  turn.removeApproval(callID);
  inboxRemove(turn.id, callID);
  if (countedOut) onUserTurn(true);
  if (!decision) return "deny";
  Json done = turnEvent("approval_done");
  done["call_id"] = callID;
  done["decision"] = *decision;
  turn.send(std::move(done));
  return *decision;
}

ToolResult executeTool(Turn& turn, Chat& chat, const std::string& callID, const std::string& name,
                       const std::string& raw, const MCPToolRefs& refs) {
  // Arguments; a parse error is reported once the call is announced.
  auto parsed = parseArgs(raw);
  const Args args = parsed ? *parsed : Args();

  // The tool.
  std::optional<Found> tool = findTool(name, args, parsed.has_value(), refs);
  if (!tool) {
    sendToolCall(turn, callID, name, name, raw, "?", std::nullopt);
    return {"error: unknown tool " + quoteQ(name), false};
  }

  // The call is announced before its arguments are judged.
  sendToolCall(turn, callID, name, tool->title, raw, tool->risk, toolSummary(name, args));
  if (!parsed) {
    return {"error: " + parsed.error().message() +
                ". Call the tool again with valid JSON arguments (keep them short).",
            false};
  }

  // A call cut off mid-argument (a full context, a dropped stream) may hold only a prefix of what
  // the model meant: "rm -rf <ws>/proj" of a longer path. Nothing but a read runs on one, and the
  // owner is not asked to approve it.
  if (tool->risk != "read") {
    if (auto refused = incompleteCall(args, {})) return {*refused, false};
  }

  // Repeats within this reply.
  if (auto failure = priorFailure(chat, callID, name, raw)) {
    return {"You already tried exactly this and it failed: " + cutText(*failure, 300) +
                "\nDon't call it again with the same arguments. Either fix the cause, try a "
                "different approach, or tell the user plainly what failed and move on.",
            false};
  }
  if (tool->risk != "read" && name != tool_name::kUpdatePlan &&
      priorSuccess(chat, callID, name, raw)) {
    return {
        "Already done: you ran exactly this earlier in this reply and it worked. Don't "
        "repeat it. Make a different change, or finish now with a short summary of what's "
        "done.",
        false};
  }

  // The owner's consent, decided on the file the path reaches now; the write tools get that
  // same file when they run, so a link made meanwhile cannot move the write.
  const std::string target = pathTarget(name, tool->risk, args);
  if (approvalFor(name, tool->risk, chat, target)) {
    const std::string decision =
        waitApproval(turn, callID, name, raw, tool->title, args, tool->risk);
    if (!decisionRuns(decision)) return {kDeclined, false};
    if (decision == "chat") {
      chat.allowed[name] = true;
      auto saved = updateChat(chat.id, [&](Chat& c) { c.allowed[name] = true; });
      if (!saved) approvalNotSaved(turn, "this turn", saved.error());
    } else if (decision == "always") {
      auto saved = saveSettings([&](Settings& s) { s.auto_approve[name] = true; });
      if (!saved) approvalNotSaved(turn, "this call", saved.error());
    }
  }

  // The run is announced; the phone setup also shows its card.
  Json running = turnEvent("tool_running");
  running["call_id"] = callID;
  turn.send(std::move(running));
  if (name == tool_name::kPhoneSetup) {
    Json card = turnEvent("setup_card");
    card["channel"] = args.str("channel");
    turn.send(std::move(card));
  }

  // The run, with the turn reachable from its context.
  Context ctx = withTurn(target.empty() ? turn.ctx
                                         : withWriteTarget(turn.ctx, args.str("path"), target),
                         turn.weak_from_this().lock());
  ToolOutcome out = tool->run(ctx);
  ToolResult r{std::move(out.text), out.ok};
  if (out.error) {
    r.text = "error: " + out.error->message();
    r.ok = false;
  }

  // The checker's note on a written file: the file the tool says it wrote, which a fallback
  // folder or a link may have put elsewhere than the path named.
  if (r.ok && (name == tool_name::kWriteFile || name == tool_name::kEditFile)) {
    const std::string path = out.written.empty() ? resolvePath(args.str("path")) : out.written;
    r.written = path;
    CodeNote check = checkNote(path);
    if (!check.note.empty()) {
      r.text += "\n" + check.note;
      if (check.clean) {
        turn.problems.erase(path);
      } else {
        turn.problems[path] = check.note;
      }
    }
  }

  // Too much looking around.
  if (isLookAround(name, args)) {
    if (++turn.explore >= 3) r.text += kLookedAround;
  } else if (r.ok) {
    turn.explore = 0;
  }

  // A failed call is kept for the repeat checks.
  if (!r.ok) recordFailure(name, raw, r.text);
  return r;
}

void setApprovalTimeoutsForTest(milliseconds chat, milliseconds longer) {
  chatWaitForTest = chat.count();
  longWaitForTest = longer.count();
}

}  // namespace tavrin
