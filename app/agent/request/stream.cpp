#include "agent/request/stream.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/request/loop_guard.h"
#include "agent/turn.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode_text.h"
#include "runtime/engine/engine.h"
#include "runtime/engine/engine_key.h"
#include "runtime/engine/prompt_cache.h"
#include "runtime/gate/brain_gate.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

// The loop guard looks again after this much more answer text.
constexpr size_t kLoopCheckStep = 300;
// Bytes of a failed answer's body kept for its error text.
constexpr size_t kErrorBodyCap = 1 << 20;
constexpr size_t kErrorTextCut = 400;

constexpr std::string_view kTimingKeys[][2] = {
    {"predicted_per_second", "tps"}, {"predicted_n", "tokens"}, {"prompt_per_second", "prompt_tps"},
    {"prompt_n", "prompt"},          {"cache_n", "cached"},
};

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The text of a failed answer: its {"error": {"message"}} or the start of the raw body. `body`
// holds the first bytes of an answer of `total` bytes.
std::string errorText(const std::string& body, size_t total) {
  std::string msg;
  if (auto j = parseJSON(body); j && j->is_object()) {
    if (const Json* e = member(*j, "error"); e && e->is_object()) readString(*e, "message", msg);
  }
  if (msg.empty() && total > kErrorTextCut) {
    msg = fmt::format("{}\n…[truncated {} chars]", body.substr(0, kErrorTextCut),
                      total - kErrorTextCut);
  } else if (msg.empty()) {
    msg = body;
  }
  return msg;
}

Error engineError(int status, std::string text) {
  if (text.find("exceed") != std::string::npos && text.find("context") != std::string::npos) {
    text +=
        " — this chat is too long for the current context size; start a new chat or raise it in "
        "Settings.";
  }
  ErrorCode code = status == 503                     ? ErrorCode::kPeerDown
                   : (status >= 400 && status < 500) ? ErrorCode::kInvalidArgument
                                                     : ErrorCode::kUnavailable;
  return Error(code, fmt::format("engine error ({}): {}", status, text));
}

}  // namespace

StreamReader::StreamReader(Turn* turn, std::string messageID)
    : turn_(turn), id_(std::move(messageID)), start_(Clock::now()) {}

void StreamReader::send(Json event) {
  if (turn_) turn_->send(std::move(event));
}

bool StreamReader::feed(std::string_view piece) {
  if (ended_) return false;
  BodyLines::Fed fed = lines_.feed(piece, [this](std::string_view l) { return line(l); });
  if (fed == BodyLines::Fed::kMore) return true;
  if (fed == BodyLines::Fed::kTooLong) {
    lineError_ = Error(ErrorCode::kTooLarge, "a line over 16 MiB");
  }
  ended_ = true;
  return false;
}

bool StreamReader::line(std::string_view raw) {
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  if (!raw.starts_with("data:")) return true;
  std::string_view rest = trimSpace(raw.substr(5));
  if (rest == "[DONE]") return false;
  // Invalid UTF-8 in a piece must not cost the whole chunk: it is read as U+FFFD.
  auto j = parseJSON(rest);
  if (!j) j = parseJSON(toValidUTF8(rest));
  if (!j || !j->is_object()) return true;
  return chunk(*j);
}

void StreamReader::take(std::string& s) {
  const size_t room = kMaxAnswer - answerBytes_;
  if (s.size() > room) {
    // Not inside a character: the cut text is shown and stored as it is.
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    capped_ = true;
  }
  answerBytes_ += s.size();
  if (answerBytes_ >= kMaxAnswer) capped_ = true;
}

bool StreamReader::textPiece(const Json& delta, std::string_view member, std::string_view type,
                             std::string& into) {
  std::string s;
  if (!readString(delta, member, s)) return false;
  take(s);
  if (s.empty()) return false;
  if (!firstToken_) firstToken_ = Clock::now();
  into += s;
  Json ev = turnEvent(type);
  ev["id"] = id_;
  ev["delta"] = std::move(s);
  send(std::move(ev));
  return true;
}

StreamReader::ToolAcc* StreamReader::toolFor(const Json& tc) {
  auto add = [&](int64_t index) -> ToolAcc* {
    if (tools_.size() >= kMaxToolCalls) {
      callsError_ =
          Error(ErrorCode::kTooLarge,
                fmt::format("too many tool calls in one answer; at most {}", kMaxToolCalls));
      return nullptr;
    }
    // A call costs memory and a stored message even without any text.
    answerBytes_ = std::min(kMaxAnswer, answerBytes_ + kCallBytes);
    if (answerBytes_ >= kMaxAnswer) capped_ = true;
    nextIndex_ = std::max(nextIndex_, index == INT64_MAX ? index : index + 1);
    tools_.push_back({.index = index});
    return &tools_.back();
  };
  if (int64_t index = 0; readInt(tc, "index", index)) {
    if (auto it = byIndex_.find(index); it != byIndex_.end()) return &tools_[it->second];
    ToolAcc* acc = add(index);
    if (acc) byIndex_.emplace(index, tools_.size() - 1);
    return acc;
  }
  // Some providers send each call whole with an id and no index: a new id is a new call, and a
  // piece with neither goes on with the last one.
  std::string id;
  if (readString(tc, "id", id) && !id.empty()) {
    if (auto it = byID_.find(id); it != byID_.end()) return &tools_[it->second];
    ToolAcc* acc = add(nextIndex_);
    if (acc) byID_.emplace(std::move(id), tools_.size() - 1);
    return acc;
  }
  return tools_.empty() ? add(nextIndex_) : &tools_.back();
}

void StreamReader::toolPiece(const Json& tc) {
  ToolAcc* found = toolFor(tc);
  if (!found) return;
  ToolAcc& acc = *found;
  std::string id;
  if (readString(tc, "id", id) && !id.empty() && id != acc.id) {
    take(id);
    byID_.try_emplace(id, static_cast<size_t>(&acc - tools_.data()));
    acc.id = std::move(id);
  }
  const Json* fn = member(tc, "function");
  if (!fn || !fn->is_object()) return;
  std::string name, args;
  if (readString(*fn, "name", name)) take(name);
  if (!name.empty()) {
    acc.name += name;
    Json ev = turnEvent("tool_pending");
    ev["id"] = id_;
    ev["name"] = acc.name;
    send(std::move(ev));
  }
  if (readString(*fn, "arguments", args)) take(args);
  if (!args.empty()) {
    acc.arguments += args;
    Json ev = turnEvent("tool_args");
    ev["id"] = id_;
    ev["index"] = acc.index;
    ev["name"] = acc.name;
    ev["delta"] = std::move(args);
    send(std::move(ev));
  }
}

bool StreamReader::chunk(const Json& c) {
  // Some providers put "error": null (or an empty one) into every chunk: only a text or a message
  // is the server giving up.
  if (const Json* e = member(c, "error")) {
    std::string msg;
    if (e->is_object()) {
      readString(*e, "message", msg);
    } else if (e->is_string()) {
      msg = e->get<std::string>();
    }
    if (!msg.empty()) {
      chunkError_ = Error::unavailable(msg);
      return false;
    }
  }
  if (const Json* p = member(c, "prompt_progress"); p && p->is_object()) {
    const Json* total = member(*p, "total");
    const Json* done = member(*p, "processed");
    if (total && total->is_number() && total->get<double>() > 0) {
      Json ev = turnEvent("progress");
      ev["id"] = id_;
      ev["done"] = done && done->is_number() ? *done : Json(0);
      ev["total"] = *total;
      send(std::move(ev));
    }
  }
  if (const Json* t = member(c, "timings"); t && t->is_object()) {
    if (!stats_) stats_.emplace();
    for (const auto& [from, to] : kTimingKeys) {
      const Json* v = member(*t, from);
      (*stats_)[std::string(to)] = v ? *v : Json(nullptr);
    }
  }
  const Json* choices = member(c, "choices");
  if (!choices || !choices->is_array()) return true;
  for (const Json& choice : *choices) {
    if (!choice.is_object()) continue;
    const Json* delta = member(choice, "delta");
    if (delta && delta->is_object()) {
      textPiece(*delta, "reasoning_content", "reasoning", reasoning_);
      if (textPiece(*delta, "content", "content", content_) &&
          content_.size() >= checkedLength_ + kLoopCheckStep) {
        checkedLength_ = content_.size();
        if (size_t keep = loopWatch_.check(content_); keep > 0) {
          content_.resize(keep);
          Json set = turnEvent("content_set");
          set["id"] = id_;
          set["content"] = content_;
          send(std::move(set));
          finish_ = "stop";
          trimmed_ = true;
          logf("[loop] the brain started repeating itself — stopped it and kept the first answer");
          return false;
        }
      }
      if (const Json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
        for (const Json& tc : *calls) {
          if (tc.is_object()) toolPiece(tc);
          if (callsError_) {
            logf("[stream] the answer started more than {} tool calls — stopped reading it",
                 kMaxToolCalls);
            return false;
          }
        }
      }
    }
    std::string reason;
    if (readString(choice, "finish_reason", reason) && !reason.empty()) finish_ = reason;
  }
  if (capped_) {
    // Nothing else bounds a cloud answer (no max_tokens is sent): as if the context were full.
    finish_ = "length";
    logf("[stream] the answer reached {} MiB — stopped reading it", kMaxAnswer >> 20);
    return false;
  }
  return true;
}

StreamResult StreamReader::finish(const Context& ctx, std::optional<Error> readError) {
  if (!ended_) {
    // A last line without its line end still counts.
    if (std::string last = lines_.takeRest(); !last.empty()) line(last);
  }
  ended_ = true;
  StreamResult r;
  r.finish = finish_;
  r.stats = stats_;
  if (chunkError_) {
    // The server gave up on this answer: nothing of it is kept.
    r.error = chunkError_;
    return r;
  }
  r.content = std::string(trimSpace(content_));
  r.reasoning = std::string(trimSpace(reasoning_));
  for (const ToolAcc& t : tools_) {
    r.toolCalls.push_back({t.id.empty() ? "call_" + newID() : t.id, t.name, t.arguments});
  }
  if (!readError) readError = lineError_;
  if (ctx.done()) {
    r.error = ctx.err();
  } else if (readError) {
    r.error = readError->wrap("stream interrupted");
  } else if (callsError_) {
    r.error = callsError_;
  }
  if (r.error) return r;
  if (!r.stats) r.stats.emplace();
  auto& stats = *r.stats;
  if (trimmed_) stats["trimmed"] = true;
  if (firstToken_) stats["ttft"] = std::chrono::duration<double>(*firstToken_ - start_).count();
  stats["seconds"] = secondsSince(start_);
  if (auto tps = stats.find("tps"); tps != stats.end() && tps->second.is_number()) {
    chatEngine().setLastTPS(tps->second.get<double>());
  }
  return r;
}

StreamAnswer readStreamAnswer(const Context& ctx, Turn* turn, const HttpRequest& req,
                              const std::string& messageID, std::chrono::milliseconds stall) {
  StreamReader reader(turn, messageID);
  StreamAnswer a;
  HttpHandlers handlers;
  handlers.onHead = [&](const HttpResponse& head) {
    a.status = head.status;
    a.headers = head.headers;
    return true;
  };
  handlers.onBody = [&](std::string_view piece) {
    if (a.status == 200) return reader.feed(piece);
    // Only the start is kept, and reading stops there: an error body may never end.
    a.errorBytes += piece.size();
    a.errorBody.append(
        piece.substr(0, kErrorBodyCap - std::min(kErrorBodyCap, a.errorBody.size())));
    return a.errorBody.size() < kErrorBodyCap;
  };
  HttpRequest r = req;
  // The answer streams for as long as the model writes; only the context ends it, or a silence
  // of `stall` when one is given (no byte at all: a slow writer is never cut).
  r.timeout = std::chrono::milliseconds(0);
  r.headerTimeout = stall;
  r.maxBodyBytes = 0;
  r.lowSpeedBytes = 0;
  r.lowSpeedTime = stall;
  auto resp = httpClient().send(ctx, r, &handlers);
  if (a.status == 0) {
    if (ctx.done()) {
      a.result.error = ctx.err();
    } else {
      a.result.error = resp ? Error(ErrorCode::kPeerDown, "engine request failed: no answer")
                            : resp.error().wrap("engine request failed");
    }
    return a;
  }
  if (a.status != 200) {
    if (ctx.done()) a.result.error = *ctx.err();
    return a;
  }
  std::optional<Error> readError;
  if (!resp) readError = resp.error();
  a.result = reader.finish(ctx, readError);
  return a;
}

StreamResult readStream(const Context& ctx, Turn* turn, const HttpRequest& req,
                        const std::string& messageID) {
  StreamAnswer a = readStreamAnswer(ctx, turn, req, messageID);
  if (a.status != 0 && a.status != 200 && !a.result.error) {
    a.result.error = engineError(a.status, errorText(a.errorBody, a.errorBytes));
  }
  return std::move(a.result);
}

StreamResult streamCompletion(Turn& turn, const std::string& baseURL, const Json& body,
                              const std::string& messageID, const std::string& prefixKey) {
  auto use = brainUse(prefixKey.empty() ? turn.ctx
                                        : withValue(turn.ctx, slotPrefixKey(),
                                                    std::make_shared<std::string>(prefixKey)));
  if (!use) {
    StreamResult failed;
    failed.error = Error(use.error().code(),
                         fmt::format("engine request failed: the brain isn't available ({})",
                                     use.error().message()));
    return failed;
  }
  std::string base = use->url().empty() ? baseURL : use->url();
  HttpRequest req{.method = "POST",
                  .url = base + "/v1/chat/completions",
                  .headers = {{"Content-Type", "application/json"}},
                  .body = toJSON(body)};
  addEngineKey(req);
  StreamResult r = readStream(turn.ctx, &turn, req, messageID);
  use->release();
  return r;
}

std::string engineHiccup(const Error& err) {
  std::string text = lowerASCII(err.message());
  // The model server of this build words the same fault as "The model produced output that does
  // not match the expected <chat format> format".
  if (text.find("failed to parse tool call") != std::string::npos ||
      (text.find("parse error") != std::string::npos && text.find("json") != std::string::npos) ||
      text.find("output that does not match the expected") != std::string::npos) {
    return "badjson";
  }
  // A server that is restarting refuses connections, then answers 503 while it loads.
  if (err.is(ErrorCode::kUnreachable) || err.is(ErrorCode::kPeerDown)) return "restart";
  return "";
}

}  // namespace tavrin
