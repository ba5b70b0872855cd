#include "chat/routes.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode_text.h"
#include "chat/chat_list.h"
#include "chat/memory_store.h"
#include "chat/store.h"
#include "http/file_answer.h"
#include "http/frame.h"
#include "platform/dir_files.h"
#include "store/data_dir.h"

namespace tavrin {
namespace {


// Approve, rename and the memory routes read their bodies leniently: a body that cannot be
// decoded reads as an empty one. Only a body over the small cap fails (kTooLarge).
Result<std::string> bodyText(Request& req, std::string_view name) {
  std::string out;
  auto body = decodeWithLimit(req, kSmallBodyLimit);
  if (!body && body.error().is(ErrorCode::kTooLarge)) {
    return fail(
        Error(ErrorCode::kTooLarge, fmt::format("request body over {} bytes", kSmallBodyLimit)));
  }
  if (body) readString(*body, name, out);
  return out;
}

// The kept encoded list: no decoding or encoding per request.
void answerChatList(ResponseWriter& w) {
  std::shared_ptr<const std::string> list = encodedChatList();
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Length", std::to_string(list->size() + 1));
  w.writeHeader(200);
  w.write(*list);
  w.write("\n");
}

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
    // A file that is there but cannot be served is not passed off as a missing one.
    const ErrorCode c = chat.error().code();
    if (c == ErrorCode::kTooLarge || c == ErrorCode::kIO || c == ErrorCode::kPermissionDenied) {
      writeJSONError(w, 500, chat.error().message());
    } else {
      writeJSONError(w, 404, "not found");
    }
    return;
  }
  writeJSONResp(w, 200, chatToJSON(*chat));
}

void deleteChatRoute(Request& req, ResponseWriter& w) {
  if (auto removed = deleteChat(req.pathValue("id")); !removed) {
    writeJSONError(w, 500, removed.error().message());
    return;
  }
  answerChatList(w);
}

// A chat that does not exist is left alone and the list is answered; one that cannot be read or
// saved answers 500 with the reason. The new title may be empty.
void renameChat(Request& req, ResponseWriter& w) {
  auto body = bodyText(req, "Title");
  if (!body) {
    writeJSONError(w, 400, body.error().message());
    return;
  }
  std::string title(trimSpace(*body));
  const std::string id = req.pathValue("id");
  auto renamed = updateChat(id, [&](Chat& chat) { chat.title = title; });
  if (!renamed && !renamed.error().is(ErrorCode::kNotFound) && isChatID(id)) {
    writeJSONError(w, 500, renamed.error().message());
    return;
  }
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
  auto path = childPath(pathIn({"images"}), name);
  if (!path) {
    writeNotFound(w);
    return;
  }
  // A link inside images/ could point anywhere on the disk: only the folder's own files are served.
  auto file = FileReader::openNoFollow(*path);
  if (!file) {
    writeNotFound(w);
    return;
  }
  // The images are the user's attachments: a script inside one (SVG) must not run with this
  // origin's rights when the file is opened on its own.
  w.header().set("Content-Security-Policy", "sandbox");
  w.header().set("X-Content-Type-Options", "nosniff");
  answerOpenFile(req, w, *file, {{"Content-Type", contentTypeFor(name)}});
}

void postMemory(Request& req, ResponseWriter& w) {
  auto text = bodyText(req, "Text");
  if (!text) {
    writeJSONError(w, 400, text.error().message());
    return;
  }
  if (!trimSpace(*text).empty()) {
    if (auto added = addMemory(*text); !added) {
      writeJSONError(w, added.error().is(ErrorCode::kTooLarge) ? 400 : 500,
                     added.error().message());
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
