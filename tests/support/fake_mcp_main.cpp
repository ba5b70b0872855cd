// fake_mcp: a scripted MCP server on standard input and output, for the MCP client's tests. It
// answers "initialize", "tools/list" and "tools/call", and records what it saw.
//   --record FILE         first a line {"argv","cwd","env","pid"}, then every line it reads
//   --stderr TEXT         write TEXT and a newline to standard error at start
//   --print LINE          write LINE to standard output at start (repeatable): banners, junk
//   --init-error MSG      answer "initialize" with the error -32000 MSG
//   --exit-on METHOD      exit (status 3) on reading a request or notification METHOD
//   --pages N             tools/list gives N pages (default 1) of --page-size tools (default 2),
//                         named p<page>t<index>
//   --cursor-forever      every page names a next page
//   --tools-result JSON   every tools/list result is JSON as given
//   --after-init LINE     write LINE once "notifications/initialized" arrives (repeatable)
//   --init-delay-ms N     answer "initialize" N milliseconds late (a slow start)
// The tool "echo" answers the text of its argument "message". The tool "script" follows its
// arguments, in this order: "before" (lines written first; "$ID" stands for the request's id),
// "junk_mb" (that many MiB of lines that are not JSON), "stderr_mb" (that many MiB of lines on
// standard error, then the line "end of errors"), "big_line_mb" (one line of that many MiB
// that begins like JSON), "list_changed" (announce a changed tool list; later lists add the tool
// "added"), "exit" (exit with that status), "stop_reading" (never read input again), "reply"
// (false: no answer), "delay_ms" (answer later, still reading), "id_as_string" (answer with the
// id as a JSON string), "error" (answer with this error object), "result" (answer with this
// result), "bad_utf8" (a text item with bytes that are not UTF-8); by default a text item "ok".
// Other tools get the error -32602 "unknown tool". Runs until its input ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/thread_start.h"

extern char** environ;

using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string record;
  std::string stderrText;
  std::vector<std::string> print;
  std::optional<std::string> initError;
  std::string exitOn;
  int pages = 1;
  int pageSize = 2;
  bool cursorForever = false;
  std::optional<std::string> toolsResult;
  std::vector<std::string> afterInit;
  int initDelayMs = 0;
};

std::mutex outMu;
void writeOut(std::string_view data) {
  std::lock_guard lock(outMu);
  std::fwrite(data.data(), 1, data.size(), stdout);
  std::fflush(stdout);
}
void writeLine(std::string_view line) { writeOut(std::string(line) + "\n"); }

std::mutex recordMu;
std::ofstream recordFile;
void record(std::string_view line) {
  std::lock_guard lock(recordMu);
  if (!recordFile.is_open()) return;
  recordFile << line << '\n';
  recordFile.flush();
}

std::string replyResult(const std::string& id, const Json& result) {
  return "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":" + toJSON(result) + "}";
}
std::string replyError(const std::string& id, const Json& error) {
  return "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"error\":" + toJSON(error) + "}";
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Answers that wait for their time, written by one thread.
struct Delayed {
  Clock::time_point due;
  std::string line;
};
std::mutex delayedMu;
std::condition_variable delayedCv;
std::deque<Delayed> delayed;

void delayedWriter() {
  std::unique_lock lock(delayedMu);
  for (;;) {
    if (delayed.empty()) {
      delayedCv.wait(lock);
      continue;
    }
    auto next = std::min_element(delayed.begin(), delayed.end(),
                                 [](const Delayed& a, const Delayed& b) { return a.due < b.due; });
    if (Clock::now() < next->due) {
      delayedCv.wait_until(lock, next->due);
      continue;
    }
    std::string line = next->line;
    delayed.erase(next);
    lock.unlock();
    writeLine(line);
    lock.lock();
  }
}

Json toolsPage(const Options& o, int page, bool added) {
  if (o.toolsResult) return Json::parse(*o.toolsResult);
  Json tools = Json::array();
  for (int i = 0; i < o.pageSize; ++i) {
    tools.push_back(
        {{"name", "p" + std::to_string(page) + "t" + std::to_string(i)},
         {"description", "Tool " + std::to_string(i) + " of page " + std::to_string(page)},
         {"inputSchema", {{"type", "object"}}}});
  }
  if (added && page == 1) tools.push_back({{"name", "added"}, {"description", "Added."}});
  Json result = {{"tools", tools}};
  if (o.cursorForever) {
    result["nextCursor"] = "again";
  } else if (page < o.pages) {
    result["nextCursor"] = "c" + std::to_string(page + 1);
  }
  return result;
}

void junk(size_t mib) {
  const std::string line(64 * 1024 - 1, 'j');
  std::string block;
  for (int i = 0; i < 16; ++i) block += line + "\n";  // 1 MiB
  for (size_t i = 0; i < mib; ++i) writeOut(block);
}

void errorLines(size_t mib) {
  const std::string line(1023, 'e');
  std::string block;
  for (int i = 0; i < 1024; ++i) block += line + "\n";  // 1 MiB
  for (size_t i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), stderr);
  std::fputs("end of errors\n", stderr);
  std::fflush(stderr);
}

void bigLine(size_t mib) {
  writeOut("{\"id\":\"");
  const std::string chunk(1 << 20, 'x');
  for (size_t i = 0; i < mib; ++i) writeOut(chunk);
  writeOut("\"}\n");
}

// Returns false when input is no longer to be read.
bool runScript(const std::string& id, const Json& args, bool& listChanged) {
  if (const auto it = args.find("before"); it != args.end() && it->is_array()) {
    for (const Json& l : *it) writeLine(replaceAll(l.get<std::string>(), "$ID", id));
  }
  if (args.contains("junk_mb")) junk(args["junk_mb"].get<size_t>());
  if (args.contains("stderr_mb")) errorLines(args["stderr_mb"].get<size_t>());
  if (args.contains("big_line_mb")) bigLine(args["big_line_mb"].get<size_t>());
  if (args.value("list_changed", false)) {
    listChanged = true;
    writeLine(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  }
  if (args.contains("exit")) std::_Exit(args["exit"].get<int>());
  const bool keepReading = !args.value("stop_reading", false);
  if (!args.value("reply", true)) return keepReading;
  const std::string replyId = args.value("id_as_string", false) ? toJSON(Json(id)) : id;
  std::string line;
  if (args.contains("error")) {
    line = replyError(replyId, args["error"]);
  } else if (args.contains("result")) {
    line = replyResult(replyId, args["result"]);
  } else if (args.value("bad_utf8", false)) {
    line = "{\"id\":" + replyId +
           ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"a\xff\xfe"
           "b\"}]}}";
  } else {
    line = replyResult(replyId, {{"content", {{{"type", "text"}, {"text", "ok"}}}}});
  }
  if (const int ms = args.value("delay_ms", 0); ms > 0) {
    {
      std::lock_guard lock(delayedMu);
      delayed.push_back({Clock::now() + std::chrono::milliseconds(ms), line});
    }
    delayedCv.notify_all();
  } else {
    writeLine(line);
  }
  return keepReading;
}

std::string selfPid() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self", ec);
  return ec ? "0" : p.filename().string();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--record")
      o.record = next();
    else if (a == "--stderr")
      o.stderrText = next();
    else if (a == "--print")
      o.print.push_back(next());
    else if (a == "--init-error")
      o.initError = next();
    else if (a == "--exit-on")
      o.exitOn = next();
    else if (a == "--pages")
      o.pages = std::atoi(next().c_str());
    else if (a == "--page-size")
      o.pageSize = std::atoi(next().c_str());
    else if (a == "--cursor-forever")
      o.cursorForever = true;
    else if (a == "--tools-result")
      o.toolsResult = next();
    else if (a == "--after-init")
      o.afterInit.push_back(next());
    else if (a == "--init-delay-ms")
      o.initDelayMs = std::atoi(next().c_str());
  }
  std::ios::sync_with_stdio(false);
  if (!o.record.empty()) {
    recordFile.open(o.record, std::ios::app);
    Json env = Json::object();
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    Json args = Json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    record(toJSON({{"argv", args},
                   {"cwd", std::filesystem::current_path().string()},
                   {"env", env},
                   {"pid", selfPid()}}));
  }
  if (!o.stderrText.empty()) {
    std::fprintf(stderr, "%s\n", o.stderrText.c_str());
    std::fflush(stderr);
  }
  for (const auto& l : o.print) writeLine(l);
  startThread(delayedWriter).detach();

  bool listChanged = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    record(line);
    auto msg = parseJSON(line);
    if (!msg || !msg->is_object()) continue;
    const std::string method = msg->value("method", "");
    const bool hasId = msg->contains("id");
    const std::string id = hasId ? toJSON((*msg)["id"]) : "";
    if (!method.empty() && method == o.exitOn) std::_Exit(3);
    if (method == "notifications/initialized") {
      for (const auto& l : o.afterInit) writeLine(l);
      continue;
    }
    if (!hasId || method.empty()) continue;  // notifications and answers are only recorded
    const Json params = msg->value("params", Json::object());
    if (method == "initialize") {
      if (o.initError) {
        writeLine(replyError(id, {{"code", -32000}, {"message", *o.initError}}));
      } else {
        const std::string line =
            replyResult(id, {{"protocolVersion", params.value("protocolVersion", "")},
                             {"capabilities", {{"tools", {{"listChanged", true}}}}},
                             {"serverInfo", {{"name", "fake_mcp"}, {"version", "1"}}}});
        if (o.initDelayMs > 0) {
          {
            std::lock_guard lock(delayedMu);
            delayed.push_back({Clock::now() + std::chrono::milliseconds(o.initDelayMs), line});
          }
          delayedCv.notify_all();
        } else {
          writeLine(line);
        }
      }
    } else if (method == "tools/list") {
      const std::string cursor = params.value("cursor", "");
      int page = cursor.size() > 1 && cursor[0] == 'c' ? std::atoi(cursor.c_str() + 1) : 1;
      writeLine(replyResult(id, toolsPage(o, page, listChanged)));
    } else if (method == "tools/call") {
      const std::string name = params.value("name", "");
      const Json args = params.value("arguments", Json::object());
      if (name == "echo") {
        writeLine(replyResult(
            id, {{"content", {{{"type", "text"}, {"text", args.value("message", "")}}}}}));
      } else if (name == "script") {
        if (!runScript(id, args, listChanged)) {
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
      } else {
        writeLine(replyError(id, {{"code", -32602}, {"message", "unknown tool"}}));
      }
    } else {
      writeLine(replyError(id, {{"code", -32601}, {"message", "method not found"}}));
    }
  }
  return 0;
}
