// fake_engine scripts: parsing, request matching and rendering of chat replies.
#include <fmt/format.h>

#include <ctime>

#include "store/data_dir.h"
#include "tests/support/fake_engine.h"

namespace tavrin {

namespace {

// An empty pattern or "*" takes any path, a leading star compares the end, a trailing star
// compares the start, and the rest must be equal. The leading star is looked at first, so a second
// star at the end of such a pattern is compared as a plain character.
bool patternMatches(const std::string& pattern, const std::string& path) {
  if (pattern.empty() || pattern == "*") return true;
  if (pattern.front() == '*') {
    std::string_view tail = std::string_view(pattern).substr(1);
    // The length check has to come first: with a path shorter than the tail the subtraction would
    // wrap around.
    return path.size() >= tail.size() &&
           path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  }
  if (pattern.back() == '*')
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

// The text of a message's content: a string, or the text parts of a list joined.
std::string contentText(const Json& msg) {
  const Json* c = member(msg, "content");
  if (!c) return "";
  if (c->is_string()) return c->get<std::string>();
  std::string out;
  if (c->is_array()) {
    for (const Json& part : *c) {
      std::string t;
      // Parts without text, such as images, add nothing, and the texts are joined with no
      // separator: "a" and "b" give "ab".
      if (readString(part, "text", t)) out += t;
    }
  }
  return out;
}

// A message without a role gives an empty string, which equals none of the roles the callers look
// for.
std::string roleOf(const Json& msg) {
  std::string role;
  readString(msg, "role", role);
  return role;
}

Result<EngineMatch> parseMatch(const Json& j) {
  EngineMatch m;
  if (!j.is_object()) return fail(Error::invalid("match must be an object"));
  // A step such as "one" fails the whole script, because parseReply and parseEngineScript pass the
  // error up.
  if (const Json* s = member(j, "step"); s && !s->is_number_integer()) {
    return fail(Error::invalid("step must be a whole number"));
  }
  readInt(j, "step", m.step);
  readString(j, "user_contains", m.userContains);
  readString(j, "model", m.model);
  readString(j, "body_contains", m.bodyContains);
  readString(j, "path", m.path);
  // The optional members are set only when the script names them, so llmMatches can tell "not
  // asked" from "must be false".
  bool b;
  if (readBool(j, "tool_result", b)) m.toolResult = b;
  if (readBool(j, "stream", b)) m.stream = b;
  std::string s;
  // An empty text is a real condition here: it asks for a request that has no tool_choice.
  if (readString(j, "tool_choice", s)) m.toolChoice = s;
  return m;
}

// Reads one entry of the replies list. It is either a list of chat frames or a fixed HTTP answer;
// when both are given the frames win and the status, json, text and pieces members are not looked
// at.
Result<EngineReply> parseReply(const Json& j) {
  if (!j.is_object()) return fail(Error::invalid("a reply must be an object"));
  EngineReply r;
  if (const Json* m = member(j, "match")) {
    auto match = parseMatch(*m);
    if (!match) return fail(match.error());
    r.match = *match;
  }
  readBool(j, "repeat", r.repeat);
  readBool(j, "done", r.done);
  if (const Json* d = member(j, "delay_ms"); d && d->is_number()) {
    r.delay = std::chrono::milliseconds(d->get<long>());
  }
  if (const Json* h = member(j, "headers"); h && h->is_object()) {
    for (const auto& [k, v] : h->items()) {
      if (!v.is_string()) return fail(Error::invalid("headers must be text"));
      r.headers.emplace_back(k, v.get<std::string>());
    }
  }
  if (const Json* f = member(j, "frames")) {
    if (!f->is_array()) return fail(Error::invalid("frames must be a list"));
    for (const Json& frame : *f) {
      // Only the outer shape is checked here. What a frame holds is read in renderChatReply, so a
      // frame with no known member still loads.
      if (!frame.is_object()) return fail(Error::invalid("each frame must be an object"));
      r.frames.push_back(frame);
    }
  } else if (member(j, "status") || member(j, "json") || member(j, "text") || member(j, "pieces")) {
    Json spec = j;
    spec.erase("delay_ms");  // the reply's own delay applies
    auto http = fakeReplyFromJSON(spec);
    if (!http) return fail(http.error());
    r.http = std::move(*http);
  }
  return r;
}

// Rough token figures for timings and usage: four bytes a token.
int promptTokens(const Json& request) { return static_cast<int>(toJSON(request).size() / 4) + 1; }

// The figures agree with each other: 2 ms a prompt token is 500 a second, and 40 ms a predicted
// token is 25 a second. With promptN 60 and predictedN 2 the times are 120 ms and 80 ms.
Json defaultTimings(int promptN, int predictedN) {
  double promptMs = promptN * 2.0, predictedMs = predictedN * 40.0;
  return {{"cache_n", 0},
          {"prompt_n", promptN},
          {"prompt_ms", promptMs},
          {"prompt_per_token_ms", 2.0},
          {"prompt_per_second", 500.0},
          {"predicted_n", predictedN},
          {"predicted_ms", predictedMs},
          {"predicted_per_token_ms", 40.0},
          {"predicted_per_second", 25.0}};
}

Json defaultUsage(int promptN, int completionN) {
  return {{"completion_tokens", completionN},
          {"prompt_tokens", promptN},
          {"total_tokens", promptN + completionN}};
}

// An object goes out as the script wrote it, so it can carry its own code; a plain text becomes
// the message of a code 500 error. For plain requests renderChatReply also uses the code as the
// HTTP status.
Json errorObject(const Json& e) {
  if (e.is_object()) return e;
  return {{"code", 500},
          {"message", e.is_string() ? e.get<std::string>() : toJSON(e)},
          {"type", "server_error"}};
}

// Where to split a line inside its first multi-byte character: after that character's lead byte.
size_t utf8SplitPoint(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    // Bytes from 0xC0 up start a multi-byte character, while those that continue one lie from 0x80
    // to 0xBF. For "Café" the lead byte 0xC3 is at index 3, so the result is 4 and 0xA9 begins the
    // second part.
    if (static_cast<unsigned char>(line[i]) >= 0xC0) return i + 1;
  }
  // Pure ASCII has no character to cut, so the line is halved.
  return line.size() / 2;
}

// What the frames add up to, gathered while the stream pieces are built. A plain request is
// answered from it, and the default usage and timings of a streamed frame take their count from
// it.
struct ChatState {
  // Also stands in for the number of completion tokens in the default figures; tool call pieces
  // are not counted.
  int pieces = 0;  // reasoning and content pieces so far
  std::string content, reasoning, finish;
  Json toolCalls = Json::array();  // merged by index, in first-seen order
  // Null until a frame sets them. A null error means success, and null timings or usage are
  // replaced by the defaults in the plain answer.
  Json timings, usage, error;
};

// Folds one streamed piece of a tool call into the whole call with the same index; a piece without
// an index belongs to call 0. Names and arguments are appended, so the arguments "{\"path\":" and
// "\".\"}" end up as {"path":"."}.
void mergeToolCall(ChatState& st, const Json& tc) {
  int64_t index = 0;
  readInt(tc, "index", index);
  Json* slot = nullptr;
  for (Json& t : st.toolCalls) {
    if (t["index"] == index) slot = &t;
  }
  if (!slot) {
    st.toolCalls.push_back({{"index", index},
                            {"id", ""},
                            {"type", "function"},
                            {"function", {{"name", ""}, {"arguments", ""}}}});
    // The address is taken after the push, since growing the array can move its elements.
    slot = &st.toolCalls.back();
  }
  std::string s;
  // The id is replaced, not appended, and an empty one in a later piece must not wipe the id
  // already stored.
  if (readString(tc, "id", s) && !s.empty()) (*slot)["id"] = s;
  if (readString(tc, "name", s))
    (*slot)["function"]["name"] = (*slot)["function"]["name"].get<std::string>() + s;
  if (readString(tc, "arguments", s)) {
    (*slot)["function"]["arguments"] = (*slot)["function"]["arguments"].get<std::string>() + s;
  }
}

// The tool_calls member of a streamed delta: index first, members only when given.
Json deltaToolCalls(const Json& list) {
  Json out = Json::array();
  for (const Json& tc : list) {
    Json d = Json::object();
    int64_t index = 0;
    readInt(tc, "index", index);
    d["index"] = index;
    std::string s;
    // The type travels with the id, so a later piece that only brings more arguments carries
    // neither.
    if (readString(tc, "id", s)) {
      d["id"] = s;
      d["type"] = "function";
    }
    Json fn = Json::object();
    if (readString(tc, "name", s)) fn["name"] = s;
    if (readString(tc, "arguments", s)) fn["arguments"] = s;
    // The function object is sent even when the piece gives no name or arguments.
    d["function"] = fn;
    out.push_back(d);
  }
  return out;
}

}  // namespace

// Accepts a bare list of replies or an object with a replies member; only the object form can also
// set props, models, review and engine. The first bad reply ends the parse, and its error names
// the position counted from 1.
Result<EngineScript> parseEngineScript(const Json& j) {
  EngineScript s;
  const Json* replies = j.is_array() ? &j : member(j, "replies");
  if (!replies || !replies->is_array())
    return fail(Error::invalid("script: replies must be a list"));
  for (size_t i = 0; i < replies->size(); ++i) {
    auto r = parseReply((*replies)[i]);
    if (!r) return fail(r.error().wrap(fmt::format("script: reply {}", i + 1)));
    s.replies.push_back(std::move(*r));
  }
  if (j.is_object()) {
    if (const Json* p = member(j, "props"); p && p->is_object()) s.props = *p;
    readStrings(j, "models", s.models);
    if (const Json* r = member(j, "review")) s.review = *r;
    if (const Json* e = member(j, "engine")) s.engine = *e;
  }
  return s;
}

Result<EngineScript> loadEngineScript(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error().wrap("reading script " + path));
  auto j = parseJSON(*text);
  if (!j) return fail(j.error().wrap("script " + path));
  auto s = parseEngineScript(*j);
  if (!s) return fail(s.error().wrap(path));
  return s;
}

// Changes only the options that the script's engine object names. The main program calls it after
// reading the command line, so n_ctx here overrides -c, while --load-ms and --never-healthy are
// applied afterwards and override the script.
void applyEngineOptions(const Json& engine, FakeEngineOptions& opts) {
  if (!engine.is_object()) return;
  int64_t ms = -1;
  // A negative load_ms is ignored and the earlier load time stays.
  if (readInt(engine, "load_ms", ms) && ms >= 0) opts.loadTime = std::chrono::milliseconds(ms);
  readBool(engine, "never_healthy", opts.neverHealthy);
  readInt(engine, "n_ctx", opts.nCtx);
  readBool(engine, "vision", opts.vision);
  readString(engine, "build_info", opts.buildInfo);
}

// Conditions are joined by "and": the first one that fails rejects the request, and those the
// script left out are skipped. A step of 0 means any step.
bool llmMatches(const EngineMatch& m, const EngineRequestView& req) {
  if (!patternMatches(m.path, req.path)) return false;
  if (m.step > 0 && m.step != req.step) return false;
  // Searches the body as it was sent, so spacing and escapes in the JSON count.
  if (!m.bodyContains.empty() && req.rawBody.find(m.bodyContains) == std::string::npos)
    return false;
  if (!m.model.empty()) {
    std::string model;
    readString(req.body, "model", model);
    if (model != m.model) return false;
  }
  if (m.stream) {
    // A request without a stream member counts as stream false, so a condition of false matches it
    // too.
    bool stream = false;
    readBool(req.body, "stream", stream);
    if (stream != *m.stream) return false;
  }
  if (m.toolChoice) {
    std::string choice;
    if (const Json* tc = member(req.body, "tool_choice")) {
      if (tc->is_string())
        choice = tc->get<std::string>();
      else if (const Json* fn = member(*tc, "function"))
        readString(*fn, "name", choice);
    }
    if (choice != *m.toolChoice) return false;
  }
  const Json* msgs = member(req.body, "messages");
  if (!m.userContains.empty() || m.toolResult) {
    // Without a message list neither condition can hold, not even tool_result false.
    if (!msgs || !msgs->is_array()) return false;
    int lastUser = -1;
    for (size_t i = 0; i < msgs->size(); ++i) {
      // Keeps the last user message, so user_contains does not see earlier turns; -1 means there
      // is none.
      if (roleOf((*msgs)[i]) == "user") lastUser = static_cast<int>(i);
    }
    if (!m.userContains.empty() &&
        (lastUser < 0 ||
         contentText((*msgs)[lastUser]).find(m.userContains) == std::string::npos)) {
      return false;
    }
    if (m.toolResult) {
      bool tool = false;
      // Looks only behind the last user message. For user, assistant, tool the scan starts at 1
      // and finds the tool message; for tool, user it starts at 2 and finds nothing. With no user
      // message it starts at 0.
      for (size_t i = static_cast<size_t>(lastUser + 1); i < msgs->size(); ++i) {
        if (roleOf((*msgs)[i]) == "tool") tool = true;
      }
      if (tool != *m.toolResult) return false;
    }
  }
  return true;
}

// One pass over the frames builds both the stream pieces and the ChatState; the request's stream
// member then decides which of them is sent. The reply names the model the request asked for, and
// the alias if it gave none.
FakeReply renderChatReply(const EngineReply& reply, const Json& request, uint64_t seq,
                          const std::string& alias) {
  std::string model = alias;
  readString(request, "model", model);
  bool stream = false;
  readBool(request, "stream", stream);
  const int promptN = promptTokens(request);
  const std::string id = fmt::format("chatcmpl-fake{}", seq);
  const int64_t created = static_cast<int64_t>(std::time(nullptr));
  auto chunk = [&](Json choices) {
    return Json{{"choices", std::move(choices)},
                {"created", created},
                {"id", id},
                {"model", model},
                {"system_fingerprint", "b1-fake"},
                {"object", "chat.completion.chunk"}};
  };

  ChatState st;
  std::vector<FakePiece> pieces;
  // The opening chunk with the role and null content is not in the script, so chunk 0 of a stream
  // comes before the first frame.
  pieces.push_back({.bytes = "data: " +
                             toJSON(chunk(Json::array(
                                 {{{"finish_reason", nullptr},
                                   {"index", 0},
                                   {"delta", {{"role", "assistant"}, {"content", nullptr}}}}}))) +
                             "\n\n"});
  std::chrono::milliseconds totalDelay{0};
  bool drop = false, hang = false;
  for (const Json& f : reply.frames) {
    auto delay = std::chrono::milliseconds(0);
    if (const Json* d = member(f, "delay_ms"); d && d->is_number())
      delay = std::chrono::milliseconds(d->get<long>());
    totalDelay += delay;
    std::string line;
    if (const Json* raw = member(f, "raw"); raw && raw->is_string()) {
      // Raw text is sent byte for byte, with no "data: " or blank line added, and it does not
      // enter the ChatState, so a plain answer lacks it.
      line = raw->get<std::string>();
    } else {
      Json delta = Json::object();
      Json finish = nullptr;
      std::string s;
      if (readString(f, "reasoning", s)) {
        delta["reasoning_content"] = s;
        st.reasoning += s;
        ++st.pieces;
      }
      if (readString(f, "content", s)) {
        delta["content"] = s;
        st.content += s;
        ++st.pieces;
      }
      // A count in place of a text: 5000 gives one piece of 5000 letters, which counts as a single
      // token in the default figures.
      if (int64_t n = 0; readInt(f, "long_content", n) && n > 0) {
        std::string big(static_cast<size_t>(n), 'x');
        delta["content"] = big;
        st.content += big;
        ++st.pieces;
      }
      if (const Json* tcs = member(f, "tool_calls"); tcs && tcs->is_array()) {
        delta["tool_calls"] = deltaToolCalls(*tcs);
        for (const Json& tc : *tcs) mergeToolCall(st, tc);
      }
      if (readString(f, "finish", s)) {
        finish = s;
        st.finish = s;
      }
      Json c;
      // A frame with only progress, usage or timings gets an empty choices list, so clients must
      // not index choices unchecked.
      bool hasChoice = !delta.empty() || !finish.is_null();
      c = chunk(hasChoice
                    ? Json::array({{{"finish_reason", finish}, {"index", 0}, {"delta", delta}}})
                    : Json::array());
      // Stays false for a frame that only waits, drops or hangs. Its line is then empty, but the
      // piece is still queued because it carries the delay and flags.
      bool any = hasChoice;
      if (const Json* p = member(f, "progress"); p && p->is_object()) {
        // The script may give only some of the progress members; the others stay 0.
        Json pp = {{"total", 0}, {"cache", 0}, {"processed", 0}, {"time_ms", 0}};
        for (const auto& [k, v] : p->items()) pp[k] = v;
        c["prompt_progress"] = pp;
        any = true;
      }
      if (const Json* u = member(f, "usage")) {
        // Any value that is not an object, such as true, asks for the default figures. They count
        // the pieces up to and including this frame, so usage belongs after the last content.
        st.usage = u->is_object() ? *u : defaultUsage(promptN, st.pieces);
        c["usage"] = st.usage;
        any = true;
      }
      if (const Json* t = member(f, "timings")) {
        st.timings = t->is_object() ? *t : defaultTimings(promptN, st.pieces);
        c["timings"] = st.timings;
        any = true;
      }
      if (const Json* e = member(f, "error")) {
        st.error = errorObject(*e);
        // The error replaces the whole chunk: content, usage or timings of the same frame do not
        // reach a streaming client.
        c = Json{{"error", st.error}};
        any = true;
      }
      if (any) line = "data: " + toJSON(c) + "\n\n";
    }
    bool fDrop = false, fHang = false, fForever = false;
    readBool(f, "drop", fDrop);
    readBool(f, "hang", fHang);
    readBool(f, "forever", fForever);
    drop = drop || fDrop;
    // An endless frame counts as a hang, because nothing may follow it.
    hang = hang || fHang || fForever;
    size_t split = std::string::npos;
    if (const Json* sp = member(f, "split")) {
      // A split beyond the end is cut to the line's length, which leaves the second part empty.
      if (sp->is_number_integer())
        split = std::min(line.size(), sp->get<size_t>());
      else if (sp->is_string() && sp->get<std::string>() == "utf8")
        split = utf8SplitPoint(line);
    }
    if (split != std::string::npos) {
      // The two parts are separate writes, 20 ms apart unless the script says otherwise. This gap
      // is not added to totalDelay, so a plain request does not wait for it.
      int64_t gap = 20;
      readInt(f, "split_delay_ms", gap);
      pieces.push_back({.delay = delay, .bytes = line.substr(0, split)});
      pieces.push_back({.delay = std::chrono::milliseconds(gap), .bytes = line.substr(split)});
    } else {
      pieces.push_back({.delay = delay, .bytes = line});
    }
    // With a split line the gate sits on the first part, so it applies before either half.
    if (std::string gate; readString(f, "after_file", gate)) {
      (split != std::string::npos ? pieces[pieces.size() - 2] : pieces.back()).afterFile = gate;
    }
    // The flags go on the last piece queued, which for a split line is its second part.
    pieces.back().drop = fDrop;
    pieces.back().hang = fHang;
    pieces.back().repeat = fForever;
    // Frames after one of these are left out of the stream and also out of the plain answer.
    if (fDrop || fHang || fForever) break;
  }

  if (stream) {
    // A stream that was cut or hangs must not end with the marker, or the client would take it for
    // complete. An error frame alone does not hold it back.
    if (reply.done && !drop && !hang) pieces.push_back({.bytes = "data: [DONE]\n\n"});
    FakeReply r = FakeReply::stream(std::move(pieces));
    r.delay = reply.delay;
    return r;
  }
  // A plain request gets the whole answer at once, after the frames' delays together.
  FakeReply r;
  r.delay = reply.delay + totalDelay;
  if (!st.error.is_null()) {
    int64_t code = 500;
    readInt(st.error, "code", code);
    r = FakeReply::json(static_cast<int>(code), {{"error", st.error}});
    // The line above replaced the whole reply, so the delay has to be set again.
    r.delay = reply.delay + totalDelay;
    return r;
  }
  Json message = {{"role", "assistant"}, {"content", st.content}};
  if (!st.reasoning.empty()) message["reasoning_content"] = st.reasoning;
  if (!st.toolCalls.empty()) {
    // The index serves only to put streamed pieces together; in a whole answer the place in the
    // list tells the calls apart.
    for (Json& t : st.toolCalls) t.erase("index");
    message["tool_calls"] = st.toolCalls;
  }
  Json body = {{"choices", Json::array({{{"finish_reason", st.finish.empty() ? "stop" : st.finish},
                                         {"index", 0},
                                         {"message", message}}})},
               {"created", created},
               {"model", model},
               {"system_fingerprint", "b1-fake"},
               {"object", "chat.completion"},
               {"usage", st.usage.is_null() ? defaultUsage(promptN, st.pieces) : st.usage},
               {"id", id},
               {"timings", st.timings.is_null() ? defaultTimings(promptN, st.pieces) : st.timings}};
  FakeReply plain = FakeReply::json(200, body);
  // The earlier reply was only holding the delay, which moves over to the one sent.
  plain.delay = r.delay;
  // The cut falls in the middle of the JSON: a body of 600 bytes gets dropAfter 300.
  if (drop) plain.dropAfter = static_cast<long>(plain.body().size() / 2);
  plain.hang = hang;
  return plain;
}

// Writes the messages as one prompt text. A leading system message shares its block with the
// tools; later ones appear in their own place. Messages with a role not handled below are skipped.
std::string renderChatML(const Json& messages, const Json& tools, bool addGenerationPrompt) {
  std::string out;
  bool haveTools = tools.is_array() && !tools.empty();
  bool firstSystem = messages.is_array() && !messages.empty() && roleOf(messages[0]) == "system";
  if (haveTools) {
    out += "<|im_start|>system\n";
    if (firstSystem) out += contentText(messages[0]) + "\n\n";
    out +=
        "# Tools\n\nYou may call functions. Their signatures are inside <tools></tools>:\n<tools>";
    // Dumped with replacement, so invalid UTF-8 in a tool description does not throw.
    for (const Json& t : tools)
      out += "\n" + t.dump(-1, ' ', false, Json::error_handler_t::replace);
    out +=
        "\n</tools>\n\nTo call a function, write its name and arguments as JSON inside "
        "<tool_call></tool_call>:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
        "<args-json-object>}\n</tool_call><|im_end|>\n";
  } else if (firstSystem) {
    out += "<|im_start|>system\n" + contentText(messages[0]) + "<|im_end|>\n";
  }
  // Without a message list the result is at most the tools block, and no generation prompt
  // follows.
  if (!messages.is_array()) return out;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    std::string role = roleOf(m);
    // Already written above, with or without tools.
    if (role == "system" && i == 0) continue;
    if (role == "user" || role == "system") {
      out += "<|im_start|>" + role + "\n" + contentText(m) + "<|im_end|>\n";
    } else if (role == "assistant") {
      out += "<|im_start|>assistant";
      std::string text = contentText(m);
      if (!text.empty()) out += "\n" + text;
      if (const Json* calls = member(m, "tool_calls"); calls && calls->is_array()) {
        for (const Json& c : *calls) {
          const Json* fn = member(c, "function");
          // Takes both the nested form with a function member and the flat one with name and
          // arguments at the top.
          const Json& call = fn ? *fn : c;
          std::string name, args = "{}";
          readString(call, "name", name);
          // Arguments given as text are written unchanged, since they are JSON already; an object
          // is serialized, and a missing member leaves "{}".
          if (const Json* a = member(call, "arguments"))
            args = a->is_string() ? a->get<std::string>() : toJSON(*a);
          out += "\n<tool_call>\n{\"name\": \"" + name + "\", \"arguments\": " + args +
                 "}\n</tool_call>";
        }
      }
      out += "<|im_end|>\n";
    } else if (role == "tool") {
      // Neighbouring tool messages share one user block: the first opens it and the last closes
      // it. For tool, tool, user the block opens at the first, closes after the second, and then
      // the user's own block begins.
      if (i == 0 || roleOf(messages[i - 1]) != "tool") out += "<|im_start|>user";
      out += "\n<tool_response>\n" + contentText(m) + "\n</tool_response>";
      if (i + 1 == messages.size() || roleOf(messages[i + 1]) != "tool") out += "<|im_end|>\n";
    }
  }
  // Left open on purpose, so that the model continues as the assistant.
  if (addGenerationPrompt) out += "<|im_start|>assistant\n";
  return out;
}

}  // namespace tavrin
