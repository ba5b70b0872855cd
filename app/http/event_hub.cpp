#include "http/event_hub.h"

namespace tavrin {

namespace {
// Taken during static initialisation, i.e. at the program's start.
const std::chrono::steady_clock::time_point kProgramStart = std::chrono::steady_clock::now();
}  // namespace

EventFrame::EventFrame(std::string_view json) {
  frame_.reserve(kHead.size() + json.size() + kTail.size());
  frame_.append(kHead).append(json).append(kTail);
}

EventHub::EventHub(std::chrono::steady_clock::time_point start) : lastLeft_(start) {}

std::string EventHub::encode(std::string_view kind, const Json& data) {
  Json o = Json::object();
  o["data"] = data;
  o["kind"] = std::string(kind);
  return toJSON(o);
}

std::string EventHub::encodeEncoded(std::string_view kind, std::string_view dataJSON) {
  std::string out;
  out.reserve(dataJSON.size() + kind.size() + 24);
  appendEncoded(out, kind, dataJSON);
  return out;
}

void EventHub::appendEncoded(std::string& out, std::string_view kind, std::string_view dataJSON) {
  out += "{\"data\":";
  out += dataJSON;
  out += ",\"kind\":";
  out += toJSON(Json(std::string(kind)));
  out += '}';
}

void EventHub::broadcast(std::string_view kind, const Json& data) {
  offer(std::make_shared<const EventFrame>(encode(kind, data)));
}

void EventHub::broadcastEncoded(std::string_view kind, std::string_view dataJSON) {
  // Framed as it is encoded: a large event (the chat list) is copied no further.
  std::string frame;
  frame.reserve(EventFrame::kHead.size() + dataJSON.size() + kind.size() + 24);
  frame += EventFrame::kHead;
  appendEncoded(frame, kind, dataJSON);
  frame += EventFrame::kTail;
  offer(std::make_shared<const EventFrame>(EventFrame(EventFrame::Built{}, std::move(frame))));
}

void EventHub::offer(Event ev) {
  std::lock_guard lock(mu_);
  for (const auto& q : queues_) q->trySend(ev);
}

std::shared_ptr<EventHub::Queue> EventHub::subscribe() {
  auto q = std::make_shared<Queue>(kQueueSize);
  std::lock_guard lock(mu_);
  queues_.insert(q);
  return q;
}

void EventHub::unsubscribe(const std::shared_ptr<Queue>& q) {
  std::lock_guard lock(mu_);
  if (queues_.erase(q) > 0) lastLeft_ = std::chrono::steady_clock::now();
}

size_t EventHub::clientCount() const {
  std::lock_guard lock(mu_);
  return queues_.size();
}

EventHub::Presence EventHub::presence() const {
  std::lock_guard lock(mu_);
  return {queues_.size(), lastLeft_};
}

EventHub& eventHub() {
  static EventHub* hub = new EventHub(kProgramStart);  // never freed: tasks use it until _exit
  return *hub;
}

void broadcast(std::string_view kind, const Json& data) { eventHub().broadcast(kind, data); }

void broadcastEncoded(std::string_view kind, std::string_view dataJSON) {
  eventHub().broadcastEncoded(kind, dataJSON);
}

}  // namespace tavrin
