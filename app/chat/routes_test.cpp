/*
 * Exercises the chat, memory and image routes end to end: a test writes files into a fresh data
 * directory, sends raw HTTP requests over loopback, and checks the answer and what is left on
 * disk. The fixture starts a real HttpServer on a free port before a test body runs and stops it
 * afterwards; call() opens a new connection for each request. The server runs inside the test
 * process, so injected file faults, loadChat and the process's read counter apply to the same data
 * the routes work on. Files are mostly planted directly rather than through the routes, which lets
 * a test begin from damaged or foreign content.
 */
#include "chat/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <tuple>

#include "chat/memory_store.h"
#include "chat/store.h"
#include "http/file_answer.h"
#include "http/listen_port.h"
#include "http/server.h"
#include "platform/fs.h"
#include "platform/store_io.h"
#include "platform/tcp_socket.h"
#include "store/data_dir.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/strange_files.h"
#include "tests/support/temp_home.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The routes served over a real loopback connection, each test in its own data directory.
class ChatRoutesTest : public ::testing::Test {
 protected:
  // Each test gets its own data directory.
  TempHome home_;
  const std::string& home() const { return home_.dir(); }

  // The folders must exist before any plant() call, since an ofstream does not create them. The
  // earlier listen port is saved before it is replaced, because TearDown has to put it back for
  // whatever runs next in this process.
  void SetUp() override {
    std::filesystem::create_directories(home() + "/chats");
    fs::create_directories(home() + "/images");
    auto fd = openLoopbackListener(0);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    // Port 0 lets the system pick a free port, so the real number has to be read back from the
    // socket before call() can connect or name it in the Host header.
    port_ = socketLocalPort(*fd);
    savedPort_ = listenPort();
    setListenPort(port_);
    Router r;
    RouteGroup group(r);
    chatRoutes(group);
    memoryRoutes(group);
    // The group fills r, so both route functions must run before r is moved. The handler captures
    // the shared_ptr by value, which keeps the routes alive for as long as the server keeps the
    // handler.
    auto router = std::make_shared<const Router>(std::move(r));
    server_ = std::make_unique<HttpServer>(
        [router](Request& req, ResponseWriter& w) { router->serve(req, w); });
    ASSERT_TRUE(server_->start(*fd).has_value());
  }
  // The server goes first, so it is gone before the port setting changes and before home_ is
  // destroyed along with the other members.
  void TearDown() override {
    server_.reset();
    setListenPort(savedPort_);
  }

  // Sends one request and returns the parsed answer. Each line in extraHeaders must end in CRLF
  // itself, because the blank line that closes the header block follows directly. An empty host
  // stands for this server's own address and port. When no answer can be read the check fails here
  // and an empty response is returned, so the caller's own checks still run.
  RawResponse call(const std::string& method, const std::string& target,
                   const std::string& body = "", const std::string& extraHeaders = "",
                   const std::string& host = "") {
    RawConn conn(port_);
    EXPECT_TRUE(conn.ok());
    std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port_) : host;
    conn.send(method + " " + target + " HTTP/1.1\r\nHost: " + h +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
              extraHeaders + "\r\n" + body);
    // An answer to HEAD may carry a Content-Length with no body behind it, so the reader is told
    // not to expect those bytes.
    auto r = conn.readResponse(method == "HEAD");
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(RawResponse{});
  }

  // Replaces the file's whole content; the parent folder must already exist. The temporary stream
  // closes at the end of the statement, so the file is complete before the next request goes out.
  void plant(const std::string& rel, const std::string& text) {
    std::ofstream(home() + "/" + rel, std::ios::binary) << text;
  }

 private:
  int port_ = 0;
  int savedPort_ = 0;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(ChatRoutesTest, ListLeavesOutMissionAndBrokenChats) {
  EXPECT_EQ(call("GET", "/api/chats").body, "[]\n");
  plant("chats/a.json", R"({"id":"a","title":"Mission","updated":9,"source":"mission"})");
  plant("chats/b.json", R"({"id":"b","title":"B <1>","updated":5})");
  plant("chats/c.json", R"({"id":"c","title":"Cut","upd)");
  auto r = call("GET", "/api/chats");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "[{\"id\":\"b\",\"title\":\"B \\u003c1\\u003e\",\"updated\":5}]\n");
}

// The answer is rebuilt from the known members, so "extra" and the line break in the file do not
// come back.
TEST_F(ChatRoutesTest, GetAnswersTheWholeChatOrNotFound) {
  plant("chats/b.json", R"({"id":"b","title":"B","created":1,"updated":5,"extra":1,
    "messages":[{"id":"m","role":"tool","content":"ok","tool_ok":false,"time":3}]})");
  plant("chats/c.json", R"({"id":"c","title":"Cut",)");
  auto r = call("GET", "/api/chats/b");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":"b","title":"B","created":1,"updated":5,"messages":[{"id":"m",)"
                    R"("role":"tool","content":"ok","tool_ok":false,"time":3}]})"
                    "\n");
  // A file cut short answers the same 404 as a missing one. "b.json" is taken as an id as it
  // stands, not as the name of b's file. The last target decodes to "..\settings": it has no
  // slash, so it still reaches the route and gets the route's JSON error rather than the router's
  // plain text.
  for (const char* target : {"/api/chats/c", "/api/chats/missing", "/api/chats/b.json",
                             "/api/chats/%2e%2e%5Csettings"}) {
    SCOPED_TRACE(target);
    r = call("GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"not found\"}\n");
  }
  // An id holding "/" never reaches the route.
  r = call("GET", "/api/chats/..%2Fsettings");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

// A removal that fails (here a folder in the chat file's place) is reported, not answered with a
// list that still holds the chat.
TEST_F(ChatRoutesTest, DeleteThatFailsAnswers500) {
  fs::create_directories(home() + "/chats/stuck.json");
  // The inner file matters: an empty folder can be removed by an ordinary remove call, while a
  // folder with content makes it fail.
  plant("chats/stuck.json/inside", "x");
  auto r = call("DELETE", "/api/chats/stuck");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, ::testing::HasSubstr("deleting chat stuck"));
  EXPECT_TRUE(fs::exists(home() + "/chats/stuck.json/inside"));
}

// settings.json sits one level above the chats folder and must survive every target. Deleting an
// id that matches no chat is not an error: the answer is 200 with the unchanged list. That list
// runs from newest to oldest, so d (updated 6) comes before b (updated 5).
TEST_F(ChatRoutesTest, DeleteNeverReachesOutsideTheChatsFolder) {
  plant("settings.json", R"({"id":"settings"})");
  plant("chats/b.json", R"({"id":"b","title":"B","updated":5})");
  plant("chats/d.json", R"({"id":"d","title":"D","updated":6})");
  // "..%5Csettings" decodes to a name with a backslash, which the router lets through as one path
  // segment; the route itself then has to leave the outer file alone.
  for (const char* target : {"/api/chats/..%5Csettings", "/api/chats/missing"}) {
    SCOPED_TRACE(target);
    auto r = call("DELETE", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"([{"id":"d","title":"D","updated":6},{"id":"b","title":"B","updated":5}])"
                      "\n");
  }
  for (const char* target : {"/api/chats/..%2Fsettings", "/api/chats/%2E%2E%2Fsettings"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(call("DELETE", target).status, 404);  // the router refuses the id
  }
  EXPECT_TRUE(fs::exists(home() + "/settings.json"));
  auto r = call("DELETE", "/api/chats/d");
  EXPECT_EQ(r.body, "[{\"id\":\"b\",\"title\":\"B\",\"updated\":5}]\n");
  EXPECT_FALSE(fs::exists(home() + "/chats/d.json"));
}

TEST_F(ChatRoutesTest, RenameTrimsAndAnswersTheList) {
  plant("chats/b.json", R"({"id":"b","title":"B","updated":5})");
  // The key matches whatever its case, and trimming also takes the no-break space U+00A0. A blank
  // title and a body that is not JSON both count as an empty title and are saved as such, not
  // refused.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"Title":"  Plans  "})", "Plans"},
      {R"({"title":"lower-case key"})", "lower-case key"},
      {R"({"Title":" \t "})", ""},
      {R"({"Title":"Ünïcode\u00a0"})", "Ünïcode"},
      {"not json", ""},
  };
  // The cases run on the same chat one after another, so each starts from the title the last one
  // left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call("POST", "/api/chats/b/rename", c.body);
    EXPECT_EQ(r.status, 200);
    auto list = parseJSON(r.body);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["title"], c.want);
    EXPECT_GT((*list)[0]["updated"].get<int64_t>(), 5);  // the rename saved it
    // Loads the chat through the store as well, so a new title that appeared only in the answer
    // would not pass.
    EXPECT_EQ(loadChat("b")->title, c.want);
  }
  // A chat that does not exist stays missing; the list is answered all the same.
  auto r = call("POST", "/api/chats/nothere/rename", R"({"Title":"X"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(fs::exists(home() + "/chats/nothere.json"));
}

// A rename the disk did not take, or of a chat that cannot be read, never answers 200: the title
// stays what it was.
TEST_F(ChatRoutesTest, RenameThatIsNotSavedAnswers500) {
  const std::string path = home() + "/chats/b.json";
  const std::string sound = R"({"id":"b","title":"B","updated":5})";
  struct Case {
    const char* name;
    std::string file;
    // Empty when the file's own content causes the failure and no write fault is needed. In that
    // case messages is an object where a list is expected.
    std::optional<WriteStep> step;
  } cases[] = {
      {"disk full on write", sound, WriteStep::kWrite},
      {"disk full on fsync", sound, WriteStep::kSync},
      {"messages of the wrong shape", R"({"id":"b","title":"B","messages":{"0":{}}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant("chats/b.json", c.file);
    // Lives until the end of the loop pass, so the fault covers the rename request and is lifted
    // before the next case.
    std::optional<WriteFaultForTest> fault;
    if (c.step) fault.emplace(*c.step, path, ENOSPC);
    auto r = call("POST", "/api/chats/b/rename", R"({"Title":"New"})");
    EXPECT_EQ(r.status, 500);
    // Compares the whole file, so a partial write or a changed "updated" value would show as well
    // as a new title.
    EXPECT_EQ(readText(path), c.file);
  }
}

// Whatever stands where a chat file should be: the chat routes answer at once (none waits on a
// FIFO while holding the chat lock) and say the file cannot be read.
TEST_F(ChatRoutesTest, StrangeChatFileNeverHoldsTheChatRoutes) {
  const std::string path = home() + "/chats/odd.json";
  // The text meant for this path is a valid chat with the id "odd". A route that read it through
  // the planted entry would answer 200 and the list would hold two chats.
  const std::string outside = home_.root().string() + "/outside.json";
  const std::string text = R"({"id":"odd","title":"Outside","updated":5})";
  plant("chats/fine.json", R"({"id":"fine","title":"Fine","updated":1})");
  for (StrangeFile kind : allStrangeFiles()) {
    SCOPED_TRACE(strangeName(kind));
    ASSERT_TRUE(plantStrangeFile(kind, path, outside, text, 256 << 20));
    EXPECT_EQ(call("GET", "/api/chats/odd").status, 500);
    EXPECT_EQ(call("POST", "/api/chats/odd/rename", R"({"Title":"New"})").status, 500);
    // The list treats the odd entry differently from the two requests above: it leaves it out and
    // still answers with the readable chat.
    auto list = parseJSON(call("GET", "/api/chats").body);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["id"], "fine");
    // Checked after all three requests, so a rename that replaced the entry or wrote through it is
    // caught.
    EXPECT_TRUE(strangeFileUntouched(kind, path, outside, text, 256 << 20));
  }
}

TEST_F(ChatRoutesTest, ImagesServeBaseNamesWithRangesAndDates) {
  // Fifteen bytes: 0x89, the letters PNG, a dash and ten digits. The sizes and ranges below rest
  // on this count.
  plant("images/x.png", "\x89PNG-0123456789");
  plant("settings.json", "{}");
  auto whole = call("GET", "/api/images/x.png");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "\x89PNG-0123456789");
  EXPECT_EQ(whole.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(whole.headers.get("Accept-Ranges"), "bytes");
  std::string lastModified = whole.headers.get("Last-Modified");
  EXPECT_TRUE(parseHTTPDate(lastModified).has_value()) << lastModified;

  // Both ends of a byte range are inclusive, so 0-3 is four bytes: 0x89 and PNG.
  auto part = call("GET", "/api/images/x.png", "", "Range: bytes=0-3\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "\x89PNG");
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 0-3/15");
  EXPECT_EQ(part.headers.get("Content-Length"), "4");

  auto past = call("GET", "/api/images/x.png", "", "Range: bytes=99-\r\n");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers.get("Content-Range"), "bytes */15");

  // Sending back the very date the server gave must count as unchanged. The 1970 date below is
  // older than the file, so the full answer is due again.
  auto same = call("GET", "/api/images/x.png", "", "If-Modified-Since: " + lastModified + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  auto older =
      call("GET", "/api/images/x.png", "", "If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\n");
  EXPECT_EQ(older.status, 200);

  auto head = call("HEAD", "/api/images/x.png");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), "15");
  EXPECT_EQ(head.body, "");

  // These names may be refused, redirected or rejected as malformed, so three statuses pass. The
  // fixed rule is that the body never holds "{}", the content of settings.json. The first target
  // is pinned to exactly 404 after the loop.
  for (const char* target : {"/api/images/..%2Fsettings.json", "/api/images/%2E%2E%2Fsettings.json",
                             "/api/images/..%5Csettings.json", "/api/images/missing.png",
                             "/api/images/..", "/api/images/%2e%2e", "/api/images/x.png%00"}) {
    SCOPED_TRACE(target);
    auto r = call("GET", target);
    EXPECT_TRUE(r.status == 404 || r.status == 301 || r.status == 400) << r.status;
    EXPECT_EQ(r.body.find("{}"), std::string::npos);
    if (r.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
  EXPECT_EQ(call("GET", "/api/images/..%2Fsettings.json").status, 404);
}

// Some of these would lead to something real if the decoded path were tidied up: "x/../a" names
// the planted image and "b/.." the chats folder. They must get the router's plain 404, with no
// redirect and none of the file's text.
TEST_F(ChatRoutesTest, NamesThatLeaveTheirFolderAreNotFound) {
  plant("chats/b.json", R"({"id":"b","title":"B","updated":5})");
  plant("images/a", "secret");
  for (const char* target : {"/api/chats/%2E%2E", "/api/chats/%2e", "/api/chats/b%2F..",
                             "/api/images/a%2Fb", "/api/images/%2E%2E", "/api/images/x%2F..%2Fa"}) {
    SCOPED_TRACE(target);
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

// One link leads out of the images folder and the other to a picture beside it. Both are refused
// although real.png itself is served, so the rule concerns the link and not where it points.
TEST_F(ChatRoutesTest, ImagesRefuseSymbolicLinks) {
  plant("settings.json", R"({"cloud_keys":{"groq":"k"}})");
  plant("images/real.png", "PNG");
  fs::create_symlink(home() + "/settings.json", home() + "/images/key.png");
  fs::create_symlink("real.png", home() + "/images/alias.png");
  EXPECT_EQ(call("GET", "/api/images/real.png").body, "PNG");
  for (const char* target : {"/api/images/key.png", "/api/images/alias.png"}) {
    SCOPED_TRACE(target);
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

// Bytes this process has read from files so far (the kernel's count, whatever the caching).
uint64_t bytesReadByProcess() {
  // Linux lists name and value pairs here, which the loop reads two at a time. The result is 0
  // when the file cannot be opened or has no such entry.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST_F(ChatRoutesTest, ImagesReadOnlyTheBytesTheyAnswer) {
  // A large sparse file: reading it whole would show in the process's read count.
  constexpr uint64_t kSize = uint64_t{256} << 20;
  {
    std::ofstream f(home() + "/images/big.png", std::ios::binary);
    f << "HEAD";
  }
  fs::resize_file(home() + "/images/big.png", kSize);
  {
    // Opening for both reading and writing keeps the existing content; output alone would truncate
    // the file. Writing at kSize - 4 fills exactly the last four bytes, so the size stays 256 MiB.
    std::fstream f(home() + "/images/big.png", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(kSize - 4));
    f << "TAIL";
  }
  uint64_t before = bytesReadByProcess();
  auto first = call("GET", "/api/images/big.png", "", "Range: bytes=0-3\r\n");
  // A range without a start counts from the end: -4 asks for the last four bytes.
  auto last = call("GET", "/api/images/big.png", "", "Range: bytes=-4\r\n");
  auto head = call("HEAD", "/api/images/big.png");
  uint64_t read = bytesReadByProcess() - before;
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, "HEAD");
  EXPECT_EQ(last.status, 206);
  EXPECT_EQ(last.body, "TAIL");
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(kSize));
  // The counter covers the whole process, not only the image route, so the limit leaves room: 16
  // MiB against a file of 256 MiB. Reading the file whole even once would exceed it.
  EXPECT_LT(read, uint64_t{16} << 20);

  // A whole file larger than one read piece arrives complete.
  std::string data;
  // Running numbers make each stretch of the text different, so a piece that is lost, repeated or
  // out of order changes the result.
  for (int i = 0; data.size() < 700000; ++i) data += std::to_string(i) + ",";
  plant("images/mid.png", data);
  auto whole = call("GET", "/api/images/mid.png");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.get("Content-Length"), std::to_string(data.size()));
  // Compares inside EXPECT_TRUE so that a failure does not print 700000 bytes twice.
  EXPECT_TRUE(whole.body == data);
}

TEST_F(ChatRoutesTest, MemoryAddsOnceAndDeletesByLongQuery) {
  EXPECT_EQ(call("GET", "/api/memory").body, "[]\n");
  auto r = call("POST", "/api/memory", R"({"Text":"  Likes Tea "})");
  EXPECT_EQ(r.status, 200);
  auto list = parseJSON(r.body);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["text"], "Likes Tea");
  std::string id = (*list)[0]["id"];

  // A fact that differs only in case, a blank one and a body that is not JSON all add nothing and
  // still answer the current list. Comparing with r.body also shows that the first fact kept its
  // id and spelling.
  EXPECT_EQ(call("POST", "/api/memory", R"({"Text":"likes tea"})").body, r.body);
  EXPECT_EQ(call("POST", "/api/memory", R"({"Text":"   "})").body, r.body);
  EXPECT_EQ(call("POST", "/api/memory", "garbage").body, r.body);
  EXPECT_EQ(call("GET", "/api/memory").body, r.body);
  // "tea" occurs in the stored fact but deletes nothing, while the longer "likes" below does.
  EXPECT_EQ(call("DELETE", "/api/memory/tea").body, r.body);

  auto gone = call("DELETE", "/api/memory/likes");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "[]\n");
  // Once the last fact is gone the file holds null, yet the route still answers an empty list.
  EXPECT_EQ(*readFile(home() + "/memory.json"), "null");

  ASSERT_EQ(parseJSON(call("POST", "/api/memory", R"({"Text":"Owns a cat"})").body)->size(), 1u);
  std::string catID = (*parseJSON(call("GET", "/api/memory").body))[0]["id"];
  // A fact's id works in the same place as a piece of its text.
  EXPECT_EQ(call("DELETE", "/api/memory/" + catID).body, "[]\n");
  (void)id;
}

TEST_F(ChatRoutesTest, OversizedFactsAndBodiesAnswer400) {
  std::string fits(kMaxMemoryTextBytes, 'a');
  auto ok = call("POST", "/api/memory", R"({"Text":")" + fits + R"("})");
  EXPECT_EQ(ok.status, 200);
  std::string before = call("GET", "/api/memory").body;
  // One byte more than the fact just accepted: 4097 against a limit of 4096. It stays far below
  // the body limit, so the refusal comes from the fact's own length.
  auto longFact = call("POST", "/api/memory", R"({"Text":")" + fits + R"(b"})");
  EXPECT_EQ(longFact.status, 400);
  EXPECT_EQ(longFact.body, "{\"error\":\"adding memory: a fact may hold at most 4096 bytes\"}\n");
  // A body past the small cap is refused whatever it holds.
  std::string huge = R"({"Text":")" + std::string(100000, 'c') + R"("})";
  auto big = call("POST", "/api/memory", huge);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "{\"error\":\"request body over 65536 bytes\"}\n");
  EXPECT_EQ(call("GET", "/api/memory").body, before);

  plant("chats/b.json", R"({"id":"b","title":"Keep","updated":5})");
  auto rename =
      call("POST", "/api/chats/b/rename", R"({"Title":")" + std::string(100000, 't') + R"("})");
  EXPECT_EQ(rename.status, 400);
  // The oversized rename must fail before it touches the chat; treating the body as unusable JSON
  // would have cleared the title.
  EXPECT_EQ(loadChat("b")->title, "Keep");
}

TEST_F(ChatRoutesTest, MemoryThatCannotBeReadAnswers500AndKeepsTheFile) {
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(call("POST", "/api/memory", R"({"Text":"fact )" + std::to_string(i) + R"("})").status,
              200);
  }
  const std::string path = home() + "/memory.json";
  const std::string before = *readFile(path);
  {
    // The fault ends with this block. It has to, because the checks afterwards read the same path
    // themselves.
    FileFaultForTest fault(FileStep::kRead, path, EIO);
    // Adding and deleting start from the stored list as well. Taking an unreadable file for an
    // empty one would let the POST replace 150 facts with a single one.
    for (auto [method, target, body] : {std::tuple{"POST", "/api/memory", R"({"Text":"new"})"},
                                        {"GET", "/api/memory", ""},
                                        {"DELETE", "/api/memory/fact", ""}}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      auto r = call(method, target, body);
      EXPECT_EQ(r.status, 500);
      auto error = parseJSON(r.body);
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ((*error)["error"], "reading memory: reading " + path + ": input/output error");
    }
  }
  EXPECT_EQ(*readFile(path), before);
  EXPECT_EQ(parseJSON(call("GET", "/api/memory").body)->size(), 150u);
}

// The connection still comes from loopback; only the Host header is foreign. No x.png exists here,
// yet the answer is 403 and not 404, so the guard decides before the image is looked up.
TEST_F(ChatRoutesTest, RoutesStandBehindTheLocalOnlyGuard) {
  for (const char* target : {"/api/chats", "/api/memory", "/api/images/x.png"}) {
    SCOPED_TRACE(target);
    auto r = call("GET", target, "", "", "evil.example:80");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden\n");
  }
}

}  // namespace
}  // namespace tavrin
