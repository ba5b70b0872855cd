// The event hub: live updates for every open page. Any part of the program calls
// broadcast(kind, data); the hub encodes the event once as {"data":...,"kind":...}, frames it once
// as the stream sends it, and offers the same bytes to every connected event stream without ever
// waiting: a stream whose 256-slot queue is full misses that event. The hub also counts the streams
// and notes when the last one left, for the presence watch. eventHub() is the process-wide hub,
// created at program start and never freed. Thread-safe: one mutex guards the set of queues and the
// last-left time; broadcast holds it while it offers an event, so every stream sees events in the
// order they were broadcast.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/channel.h"
#include "base/json.h"

namespace tavrin {

// One broadcast event as an event stream sends it: the frame `data: <JSON>\n\n`, built once and
// shared by every queue, so a stream writes these bytes as they are.
class EventFrame {
 public:
  // The frame of the event whose encoding is `json`.
  explicit EventFrame(std::string_view json);

  // The whole frame, for the wire.
  std::string_view bytes() const { return frame_; }
  // The event's JSON: the frame without "data: " and the blank line.
  std::string_view json() const {
    return std::string_view(frame_).substr(kHead.size(),
                                           frame_.size() - kHead.size() - kTail.size());
  }

 private:
  friend class EventHub;
  static constexpr std::string_view kHead = "data: ";
  static constexpr std::string_view kTail = "\n\n";
  struct Built {};
  EventFrame(Built, std::string frame) : frame_(std::move(frame)) {}
  std::string frame_;
};

class EventHub {
 public:
  // An event as every queue holds it.
  using Event = std::shared_ptr<const EventFrame>;
  using Queue = Channel<Event>;
  static constexpr size_t kQueueSize = 256;

  // `start` is the initial last-left time (the program's start for the process-wide hub).
  explicit EventHub(std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());

  // Sends the event to every connected stream that has room for it. `data` null means none.
  void broadcast(std::string_view kind, const Json& data = nullptr);
  // The same with `data` already encoded as compact JSON (a kept encoding: no tree is built).
  void broadcastEncoded(std::string_view kind, std::string_view dataJSON);

  // A new stream's queue (256 slots), counted from now on.
  std::shared_ptr<Queue> subscribe();
  // Removes the queue and sets the last-left time to now. Unknown queues are ignored.
  void unsubscribe(const std::shared_ptr<Queue>& q);

  // The number of connected streams.
  size_t clientCount() const;

  struct Presence {
    size_t clients;
    std::chrono::steady_clock::time_point lastLeft;
  };
  // The number of connected streams and when a stream last left (the start time if none has),
  // read together under the hub's lock.
  Presence presence() const;

  // The frame payload broadcast would send: compact JSON with `data` then `kind`.
  static std::string encode(std::string_view kind, const Json& data);
  // The same from `data`'s compact JSON text.
  static std::string encodeEncoded(std::string_view kind, std::string_view dataJSON);

 private:
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::unordered_set<std::shared_ptr<Queue>> queues_;
  std::chrono::steady_clock::time_point lastLeft_;

  static void appendEncoded(std::string& out, std::string_view kind, std::string_view dataJSON);
  void offer(Event ev);
};

// The process-wide hub. Its last-left time starts at the program's start.
EventHub& eventHub();

// eventHub().broadcast(kind, data).
void broadcast(std::string_view kind, const Json& data = nullptr);
// eventHub().broadcastEncoded(kind, dataJSON).
void broadcastEncoded(std::string_view kind, std::string_view dataJSON);

}  // namespace tavrin
