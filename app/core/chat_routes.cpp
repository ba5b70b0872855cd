#include "core/chat_routes.h"

#include "core/chat_store.h"
#include "core/data_dir.h"
#include "core/file_answer.h"
#include "core/http_frame.h"
#include "core/memory_store.h"
#include "core/unicode_text.h"
#include "platform/dir_files.h"

namespace tavrin {
namespace {

// Approve, rename and the memory routes read their bodies leniently: a body that cannot be
// decoded reads as an empty one.
std::string bodyText(Request& req, std::string_view name) {
  std::string out;
  if (auto body = decode(req)) readString(*body, name, out);
  return out;
}

void answerChatList(ResponseWriter& w) { writeJSONResp(w, 200, chatListToJSON(listChats())); }

void answerMemory(ResponseWriter& w) {
  auto items = loadMemory();
  if (!items) {
    writeJSONError(w, 500, items.error().message());
    return;
  }
  writeJSONResp(w, 200, memoryListToJSON(*items));
}

void getChat(Request& req, ResponseWriter& w) {
  auto chat = loadChat(req.pathValue("id"));
  if (!chat) {
    writeJSONError(w, 404, "not found");
    return;
  }
  writeJSONResp(w, 200, chatToJSON(*chat));
}

void deleteChatRoute(Request& req, ResponseWriter& w) {
  deleteChat(req.pathValue("id"));
  answerChatList(w);
}

// A chat that does not exist is left alone; the list is answered either way. The new title may
// be empty.
void renameChat(Request& req, ResponseWriter& w) {
  std::string title(trimSpace(bodyText(req, "Title")));
  (void)updateChat(req.pathValue("id"), [&](Chat& chat) { chat.title = title; });
  answerChatList(w);
}

// The part of `name` after its last "/" or "\": a file name of the images folder, never a path.
std::string baseName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

void getImage(Request& req, ResponseWriter& w) {
  std::string name = baseName(req.pathValue("name"));
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    writeNotFound(w);
    return;
  }
  std::string path = pathIn({"images", name});
  auto info = statRegularFile(path);
  std::string data;
  if (!info || !readFileInto(path, data)) {
    writeNotFound(w);
    return;
  }
  // Whole seconds, floored, as HTTP dates carry them.
  int64_t mtimeUnix = info->mtimeNs >= 0 ? info->mtimeNs / 1000000000 : 0;
  FileAnswer plan = planFileAnswer(data.size(), mtimeUnix, req.method, req.headers.get("Range"),
                                   req.headers.get("If-Modified-Since"));
  Headers& h = w.header();
  for (const auto& [k, v] : plan.headers) h.set(k, v);
  // The images are the user's attachments: a script inside one (SVG) must not run with this
  // origin's rights when the file is opened on its own.
  h.set("Content-Security-Policy", "sandbox");
  h.set("X-Content-Type-Options", "nosniff");
  if (plan.status == 304) {
    w.writeHeader(304);
    return;
  }
  if (plan.status == 416) {
    writeText(w, 416, "requested range not satisfiable");
    return;
  }
  h.set("Content-Type", contentTypeFor(name));
  w.writeHeader(plan.status);
  w.write(std::string_view(data).substr(plan.offset, plan.length));
}

void postMemory(Request& req, ResponseWriter& w) {
  std::string text = bodyText(req, "Text");
  if (!trimSpace(text).empty()) {
    if (auto added = addMemory(text); !added) {
      writeJSONError(w, 500, added.error().message());
      return;
    }
  }
  answerMemory(w);
}

void deleteMemoryRoute(Request& req, ResponseWriter& w) {
  if (auto removed = deleteMemory(req.pathValue("id")); !removed) {
    writeJSONError(w, 500, removed.error().message());
    return;
  }
  answerMemory(w);
}

}  // namespace

void chatRoutes(RouteGroup& routes) {
  routes.handle("GET /api/chats", [](Request&, ResponseWriter& w) { answerChatList(w); });
  routes.handle("GET /api/chats/{id}", getChat);
  routes.handle("DELETE /api/chats/{id}", deleteChatRoute);
  routes.handle("POST /api/chats/{id}/rename", renameChat);
  routes.handle("GET /api/images/{name}", getImage);
}

void memoryRoutes(RouteGroup& routes) {
  routes.handle("GET /api/memory", [](Request&, ResponseWriter& w) { answerMemory(w); });
  routes.handle("POST /api/memory", postMemory);
  routes.handle("DELETE /api/memory/{id}", deleteMemoryRoute);
}

}  // namespace tavrin
