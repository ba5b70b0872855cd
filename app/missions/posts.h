// Mission posts and the owner's ideas. A mission bound to a chat reports into it with Zivudirad
// posts: assistant messages queued per chat and appended only while no user turn of that chat is
// live (a flusher retries every 5 s; posts still queued at exit are lost). Whatever the owner
// writes in such a chat becomes a top-priority idea of the mission.
// Thread-safe. Lock order: the post queue's mutex, then the turn registry's (chatBusy), then the
// chat store's (updateChat); nothing holding those may call in here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "missions/mission.h"

namespace tavrin {

inline constexpr size_t kPostBodyMax = 700;
inline constexpr size_t kIdeaMax = 600;
inline constexpr size_t kIdeasKept = 12;

// Queues "🤖 **Zivudirad** · <text>" for the mission's chat and flushes. Nothing for a mission
// without a chat. Always true.
bool missionPost(const Mission& m, std::string_view text);

// Queues a result post for the mission's chat and flushes; nothing without a chat. Its content is
// "🤖 **Zivudirad** · <heading>\n\n<body>": the result without its "📎 <path>" lines, trimmed
// and cut to 700 bytes (the cut note added). `files` holds those paths trimmed of blanks and CR
// (blank ones left out), `file` the first and `project` its project folder.
void missionPostResult(const Mission& m, std::string_view heading, std::string_view result);

// A failed step's text as a post tells it: its first line without a leading "error: " (the
// model's marker of a refusal), cut to 200 bytes, with a service's wire answer put in words. A JSON
// error answer ("brain error 500: {"error":{"message":...}}") gives its message in place of the
// status and the body; a refused connection to this PC reads "the brain isn't answering" (another
// host's "<host> isn't answering"), a host name that does not resolve "the PC seems offline". What
// comes before ("Couldn't write the content pack: ") stays.
std::string postedError(std::string_view failure);

// Moves the queued mission posts into their chats: a busy chat keeps its queue for later, a chat
// that does not load (or save) loses it; otherwise the posts are appended in order and
// the chat store broadcasts "chat_updated" {"id"} with the save.
void flushPosts();

// Starts the ticker that calls flushPosts every 5 s until `ctx` ends; returns at once.
// Program initialisation calls it once.
void startPostFlusher(const Context& ctx);

// The owner wrote `text` in chat `chatID`: the newest mission bound to it in "running",
// "planning" or "paused" records it as an idea (trimmed, cut to 600 bytes, the newest 12 kept),
// logs "Owner said: <text cut to 120>", resumes when paused on autopilot (Fails back to 0), notes
// "Owner idea: <text cut to 300>" in its project notebook and wakes the worker. Returns the
// mission as saved; nullopt when none takes it (a mission that fails to load or save only wakes
// the worker).
std::optional<Mission> ownerIdea(const std::string& chatID, const std::string& text);

// Tests: an empty post queue.
void resetPostsForTest();

}  // namespace tavrin
