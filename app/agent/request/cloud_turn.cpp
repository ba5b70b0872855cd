/*
 * Answers a chat turn through cloud providers, trying them in order until one gives text or a tool
 * call. streamCloud makes one request and turns a refusal into an error, so tryCloud can judge
 * success from the stream result. A provider that fails gets a status message and a rest, and its
 * partial output is discarded before the next one starts. A stopped turn ends the loop without
 * resting the provider.
 */
#include "agent/request/cloud_turn.h"

#include <fmt/format.h>

#include <chrono>

#include "agent/turn.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode_text.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr size_t kRefusalCap = 600;
constexpr size_t kStatusCut = 160;
constexpr size_t kLogCut = 200;

// Header names are compared without regard to case, as HTTP requires; the first match wins and a
// missing header gives an empty string.
std::string headerValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

// How long a provider rests after a failure with HTTP `status` (0: no HTTP answer).
std::chrono::seconds restFor(const CloudProvider& p, int status) {
  // A rate limit rests a built-in provider for 10 minutes and others for 15; a refused key rests
  // for 6 hours, since waiting briefly seldom cures it.
  if (status == 429) return p.Builtin ? 600s : 900s;
  if (status == 401 || status == 403) return 21600s;
  return 120s;
}

}  // namespace

CloudStream streamCloud(Turn& turn, const std::string& key, const std::string& model,
                        const Json& body, const std::string& messageID, const CloudProvider& p,
                        const CloudHint& hint) {
  HttpRequest req{
      .method = "POST",
      .url = providerBase(p) + "/chat/completions",
      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}},
      .body = toJSON(cloudBody(body, model)),
      // The key must reach no host but its provider's.
      .followRedirects = false};
  if (p.ID == "openrouter") req.headers.emplace_back("X-Title", "Tavrin");
  if (p.Builtin) hint.apply(req.headers);
  StreamAnswer a = readStreamAnswer(turn.ctx, &turn, req, messageID, cloudPace().stall);
  CloudStream out;
  if (a.status == 200) out.label = headerValue(a.headers, "X-Tavrin-Brain");
  // An error the stream already carries is kept, and in that case `out.status` is left unset too.
  if (a.status != 0 && a.status != 200 && !a.result.error) {
    out.status = a.status;
    const std::string_view start = std::string_view(a.errorBody).substr(0, kRefusalCap);
    a.result.error =
        Error(ErrorCode::kUnavailable, fmt::format("HTTP {}: {}", a.status, trimSpace(start)));
  }
  out.result = std::move(a.result);
  return out;
}

std::optional<CloudAnswer> tryCloud(Turn& turn, const Json& body, const std::string& messageID,
                                    bool work, bool background, bool trees, const Settings& s) {
  const CloudHint hint{.work = work, .background = background, .trees = trees};
  for (const CloudProvider& p : cloudOrder(s)) {
    if (turn.ctx.done()) return std::nullopt;
    const std::string key = providerKey(s, p);
    auto model = cloudModel(turn.ctx, key, p);
    if (!model) {
      // Checked before blaming the provider, because a stopped turn can make the model listing
      // fail as well.
      if (turn.ctx.done()) return std::nullopt;
      setCloudStatus(
          p.ID, cutText(hideKey("can't list models: " + model.error().message(), key), kStatusCut));
      cooldown(p.ID, 600s);
      continue;
    }
    CloudStream cs = streamCloud(turn, key, *model, body, messageID, p, hint);
    const StreamResult& r = cs.result;
    // A reply with tool calls and no text counts as an answer.
    if (!r.error && (!trimSpace(r.content).empty() || !r.toolCalls.empty())) {
      // Copied out before `cs.result` is moved; `r` refers to that result and must not be read
      // after the move.
      std::string label = cs.label.empty() ? "Tavrin Zedur" : cs.label;
      setCloudStatus(p.ID, "ok · " + label);
      return CloudAnswer{.result = std::move(cs.result), .label = std::move(label)};
    }
    // A stopped turn tries no other brain; the text it was shown stays, as a local answer's does.
    if (turn.ctx.done()) {
      // With nothing shown yet there is nothing to keep; otherwise the partial answer returns with
      // an error that marks it as stopped.
      if (r.content.empty() && r.reasoning.empty()) return std::nullopt;
      if (!cs.result.error) cs.result.error = turn.ctx.err().value_or(Error::canceled());
      return CloudAnswer{.result = std::move(cs.result),
                         .label = cs.label.empty() ? "Tavrin Zedur" : cs.label};
    }
    const std::string failure = hideKey(r.error ? r.error->message() : "empty reply", key);
    setCloudStatus(p.ID, cutText(failure, kStatusCut));
    cooldown(p.ID, restFor(p, cs.status));
    // These statuses can mean that the chosen model is not accepted, so it is dropped for this
    // provider and key.
    if (cs.status == 400 || cs.status == 404) dropCloudModel(p, key);
    logf("[cloud] {} failed ({}), trying the next brain", p.Name, cutText(failure, kLogCut));
    // Tells the client to drop what this provider streamed, as the next one writes under the same
    // message id.
    turn.send(Json{{"type", "discard"}, {"id", messageID}});
  }
  // Reached when no provider was listed or each one failed.
  return std::nullopt;
}

}  // namespace tavrin
