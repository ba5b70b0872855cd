#include "http/event_stream.h"

#include "http/frame.h"

namespace tavrin {

Handler eventStreamHandler(EventHub& hub, EventStreamOptions options) {
  return [&hub, options](Request& req, ResponseWriter& w) {
    if (!w.canFlush()) {
      writeText(w, 500, "no stream");
      return;
    }
    w.header().set("Content-Type", "text/event-stream");
    w.header().set("Cache-Control", "no-cache");
    // A page that stops reading (a frozen tab) would hold this thread, and count as present,
    // forever.
    w.setSendTimeout(options.sendLimit);
    auto queue = hub.subscribe();
    struct Leave {
      EventHub& hub;
      std::shared_ptr<EventHub::Queue> queue;
      ~Leave() { hub.unsubscribe(queue); }
    } leave{hub, queue};
    w.write("data: {\"kind\":\"hello\"}\n\n");
    w.flush();

    // The stream ends with the request (client gone, connection cut) or when shutdown begins.
    auto [ctx, cancel] = withCancel(req.ctx);
    DoneWatch onClosing = req.closing.onDone(cancel);
    auto nextPing = std::chrono::steady_clock::now() + options.pingEvery;
    while (!ctx.done()) {
      auto ev = queue->recvUntil(ctx, nextPing);
      if (ctx.done()) break;
      // Write errors are not checked here: a failed write ends the request's Context.
      if (ev) {
        w.write((*ev)->bytes());  // the hub's shared frame; a large one is sent from where it is
        w.flush();
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= nextPing) {
        w.write(": ping\n\n");
        w.flush();
        // Like a ticker, a late tick is not made up for with a burst.
        while (nextPing <= now) nextPing += options.pingEvery;
      }
    }
  };
}

}  // namespace tavrin
