/*
 * Checks the video routes over HTTP, from queuing scripts to deleting finished videos. The fixture
 * starts a server that carries just videoRoutes; tests then put job records and files in place
 * directly, send requests and compare the answer with the record and the folders on disk. Where
 * timing matters, raw connections send part of a body and waitUntil holds the test until the
 * server has reached the wanted state. Server and test share one process, so a record changed
 * through updateVideoJob is what the next request sees.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "http/file_answer.h"
#include "media/routes.h"
#include "media/video/social_store.h"
#include "media/video/video_loop.h"
#include "tests/support/route_server.h"
#include "tests/support/video_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Adds a running route server to VideoTest. The server lives inside the base fixture's set-up and
// tear-down, so requests find the test folders in place.
class VideoRoutes : public VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    server_.emplace([](RouteGroup& g) { videoRoutes(g); });
  }
  void TearDown() override {
    // Stopped before the base class tears down, the reverse of SetUp, so no request is served from
    // folders that are being cleared.
    server_.reset();
    VideoTest::TearDown();
  }

  RawResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& headers = "") {
    return server_->call(method, path, body, headers);
  }
  // A body that does not parse becomes a null value, so the comparison fails in the test instead
  // of breaking it off.
  static Json json(const RawResponse& r) { return parseJSON(r.body).value_or(Json()); }

  // Every file below `dir`, relative, sorted.
  // The files and folders under `dir`, relative to it. An upload's part file may vanish while it
  // is listed: the names are made without looking at the disk again, and a step that fails ends
  // the listing instead of throwing.
  static std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().lexically_relative(dir).string());
    }
    // Directory order is unspecified; sorting lets tests compare the result with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Finds uploads in progress by the ending postFile gives its temporary files. An empty result
  // means that each upload was renamed or cleaned up.
  std::vector<std::string> partFiles(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& f : tree(dir)) {
      if (f.ends_with(".part")) out.push_back(f);
    }
    return out;
  }

  // Optional so that SetUp can start the server after the base class is ready and TearDown can
  // stop it early.
  std::optional<RouteServer> server_;
};

// Scripts posted as the page would, with the voice installed and the video loop running: both
// jobs voiced ("0", "2", "3" for the one whose second line has nothing to say) and one browser
// started with the fixed flags, the environment's words and the page.
TEST_F(VideoRoutes, MakeVoicesBothScriptsAndStartsTheBrowser) {
  install();
  ::setenv("TAVRIN_VIDEO_BROWSER_ARGS", "--a --b", 1);
  auto [ctx, cancel] = withCancel(Context());
  // The thread holds its own copy of the context; cancel() still reaches it, as both belong to the
  // same cancellation.
  std::thread loop([ctx = ctx] { videoLoop(ctx); });
  const std::string body = R"({"project":"shop","scripts":[
      {"title":"One","lines":[{"say":"First"},{"say":"Second"},{"say":"Third"}]},
      {"title":"Two","lines":[{"say":"Hello"},{"say":"","show":"Just shown"}],
       "end":{"say":"Bye now"}}]})";
  auto r = call("POST", "/api/videos/make", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json(r), Json({{"queued", 2}}));
  ASSERT_TRUE(waitUntil([&] {
    auto jobs = listVideoJobs();
    return jobs.size() == 2 && jobs[0].status == VideoStatus::kReady &&
           jobs[1].status == VideoStatus::kReady;
  }));
  auto jobs = listVideoJobs();
  // The list is newest first, so the script posted second stands at index 0.
  EXPECT_EQ(jobs[0].title, "Two");
  EXPECT_EQ(tree(videoVoiceDir(jobs[0].id)), (std::vector<std::string>{"0.wav", "2.wav"}));
  // "One" has three spoken lines and no end text, so there is no 3.wav.
  EXPECT_EQ(tree(videoVoiceDir(jobs[1].id)), (std::vector<std::string>{"0.wav", "1.wav", "2.wav"}));
  ASSERT_TRUE(waitUntil([&] { return !browserRuns().empty(); }));
  // The words from the environment are split at the space and come after the fixed flags; the page
  // address stands last and carries the port this server really has.
  const std::vector<std::string> want = {
      "--headless=new",
      "--user-data-dir=" + home("video-window"),
      "--window-size=1080,1920",
      "--autoplay-policy=no-user-gesture-required",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--mute-audio",
      "--a",
      "--b",
      "http://127.0.0.1:" + std::to_string(server_->port()) + "/video/render.html"};
  EXPECT_EQ(browserRuns()[0], want);
  // The loop runs until its context is cancelled, so this must come before join(), which would
  // otherwise keep waiting.
  cancel();
  loop.join();
}

TEST_F(VideoRoutes, TheEndLineHasTheNumberAfterTheLastLine) {
  install();
  VideoJob j = putJob("queued", 100);
  updateVideoJob(j.id, [](VideoJob& v) {
    v.script.lines[1].say = "";
    v.script.lines[1].show = "Shown";
    return true;
  });
  ::setenv("TAVRIN_VIDEO_BROWSER", "", 1);
  // One pass run on the test's own thread, so the files can be checked right after it without
  // waiting.
  videoPass(Context());
  // Three lines take 0 to 2 and the end line takes 3; 1 is missing because that line is silent.
  EXPECT_EQ(tree(videoVoiceDir(j.id)), (std::vector<std::string>{"0.wav", "2.wav", "3.wav"}));
}

// The render page's side of the protocol, as curl plays it.
TEST_F(VideoRoutes, TheRenderWorkerProtocol) {
  ::setenv("TAVRIN_VIDEO_BROWSER", "", 1);
  // The second argument is the creation time, so this job must be handed out before the one
  // created at 200.
  VideoJob older = putJob("ready", 100);
  VideoJob newer = putJob("ready", 200);
  // Sets the project and reports a change in one expression: the assigned "shop" is not empty, so
  // the lambda returns true.
  updateVideoJob(older.id, [](VideoJob& v) { return !(v.project = "shop").empty(); });
  fs::create_directories(videoVoiceDir(older.id));
  // Number 1 is left out on purpose, so the job must show "" in that place.
  for (const char* n : {"0", "2", "3"}) {
    writeText(videoVoiceDir(older.id) + "/" + n + ".wav", std::string("RIFF") + n);
  }

  auto first = call("POST", "/api/video/next");
  ASSERT_EQ(first.status, 200);
  Json o = json(first);
  EXPECT_EQ(o["id"], older.id);
  const std::string base = "/api/video/job/" + older.id + "/voice/";
  EXPECT_EQ(o["voices"], Json::array({base + "0", "", base + "2", base + "3"}));
  std::vector<std::string> keys;
  // The keys are compared in the order they arrive, so this also pins the order in which workerJob
  // adds them.
  for (auto& [k, v] : o.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "script", "brand", "seed", "voices",
                                            "images"}));
  EXPECT_EQ(job(older.id).status.text(), "rendering");
  EXPECT_EQ(job(older.id).stage, "start");
  // With the older job now rendering, the second call takes the newer one and the third finds
  // nothing ready.
  EXPECT_EQ(json(call("POST", "/api/video/next"))["id"], newer.id);
  EXPECT_EQ(call("POST", "/api/video/next").status, 204);

  // Voice files: digits only, ids of the pattern only.
  auto wav = call("GET", base + "2");
  EXPECT_EQ(wav.status, 200);
  EXPECT_EQ(wav.headers.get("Content-Type"), "audio/wav");
  EXPECT_EQ(wav.body, "RIFF2");
  // Number 1 is well formed but has no file, while -1 and 0.wav fail the digit check. The last
  // path has a bad job id.
  for (const std::string& bad : {base + "1", base + "-1", base + "..%2F0", base + "0.wav",
                                 std::string("/api/video/job/a%2Fb/voice/0")}) {
    EXPECT_EQ(call("GET", bad).status, 404) << bad;
  }

  // Three failed reports: ready, ready, failed; the error cut to 300 bytes.
  const std::string report =
      toJSON(Json{{"stage", "failed"}, {"frac", 0.5}, {"error", std::string(1000, 'x')}});
  std::vector<std::string> statuses;
  // The job is not taken again between the reports, so the second and third reach a job that is
  // already back at ready, and they still count towards the failure.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call("POST", "/api/video/job/" + older.id + "/progress", report).status, 204);
    statuses.push_back(std::string(job(older.id).status.text()));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"ready", "ready", "failed"}));
  // Of 1000 characters 300 stay, and the note names the 700 cut off.
  EXPECT_EQ(job(older.id).error, std::string(300, 'x') + "\n…[truncated 700 chars]");
  // Reports for no job, not JSON, or too long change nothing and still answer 204.
  EXPECT_EQ(call("POST", "/api/video/job/nothere/progress", report).status, 204);
  EXPECT_EQ(call("POST", "/api/video/job/" + newer.id + "/progress", "not json").status, 204);
  // 70 << 10 is 71680 bytes of error text, above the 65536 that postProgress reads.
  EXPECT_EQ(call("POST", "/api/video/job/" + newer.id + "/progress",
                 R"({"stage":"render","error":")" + std::string(70 << 10, 'e') + "\"}")
                .status,
            204);
  EXPECT_EQ(job(newer.id).status.text(), "rendering");

  // The upload of the second job: too short, then whole.
  const std::string folder = projects("Tavrin Videos");
  // One byte below the minimum of 1000. The job must stay rendering and no part file may remain.
  auto small = call("POST", "/api/video/job/" + newer.id + "/file", std::string(999, 'm'));
  EXPECT_EQ(small.status, 400);
  EXPECT_EQ(small.body, "upload failed\n");
  EXPECT_TRUE(partFiles(projects()).empty());
  EXPECT_EQ(job(newer.id).status.text(), "rendering");
  // Made here so that its removal after the upload can be seen.
  fs::create_directories(videoVoiceDir(newer.id));
  std::string mp4(5000, '\0');
  // The pattern repeats after 251 bytes, which does not line up with power-of-two block sizes, so
  // a lost or shifted block would show in the comparison.
  for (size_t i = 0; i < mp4.size(); ++i) mp4[i] = static_cast<char>(i % 251);
  auto up =
      call("POST",
           "/api/video/job/" + newer.id + "/file?video=avc1.64002A&audio=opus&secs=5&took=2", mp4);
  EXPECT_EQ(up.status, 204);
  VideoJob done = job(newer.id);
  EXPECT_EQ(done.status.text(), "done");
  EXPECT_EQ(done.frac, 1);
  EXPECT_EQ(done.codec, "avc1.64002A/opus");
  EXPECT_EQ(done.secs, 5);
  EXPECT_EQ(done.took, 2);
  EXPECT_EQ(done.file, videoFilePath(done));
  EXPECT_EQ(fs::path(done.file).parent_path().string(), folder);
  EXPECT_EQ(readText(done.file), mp4);
  EXPECT_FALSE(fs::exists(videoVoiceDir(newer.id)));
  EXPECT_TRUE(partFiles(projects()).empty());
  // A late failure from a page whose job finished elsewhere leaves it done.
  call("POST", "/api/video/job/" + newer.id + "/progress", report);
  EXPECT_EQ(job(newer.id).status.text(), "done");
  EXPECT_EQ(job(newer.id).tries, 0);

  // Both ends of a byte range are included, so 0-99 is 100 bytes.
  auto part = call("GET", "/api/video/" + newer.id + "/mp4", "", "Range: bytes=0-99\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, mp4.substr(0, 100));
  EXPECT_EQ(part.headers.get("Content-Type"), "video/mp4");
  // The file has 5000 bytes, so a range starting at 9000 cannot be met and gives 416.
  auto past = call("GET", "/api/video/" + newer.id + "/mp4", "", "Range: bytes=9000-\r\n");
  EXPECT_EQ(past.status, 416);
  auto whole = call("GET", "/api/video/" + newer.id + "/mp4?download=1");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, mp4);
  const std::string name = fs::path(done.file).filename().string();
  EXPECT_EQ(whole.headers.get("Content-Disposition"),
            "attachment; filename=\"" + name + "\"; filename*=UTF-8''" + name);
  // A date one minute ahead is later than the file's own time, so the file counts as unchanged.
  auto notModified = call("GET", "/api/video/" + newer.id + "/mp4", "",
                          "If-Modified-Since: " + httpDate(unixNow() + 60) + "\r\n");
  EXPECT_EQ(notModified.status, 304);
  // The older job failed without an upload, so its file path is empty.
  EXPECT_EQ(call("GET", "/api/video/" + older.id + "/mp4").status, 404);

  // Deleting "..": nothing is touched.
  const auto before = tree(home("videos"));
  for (const char* bad :
       {"/api/video/..", "/api/video/%2E%2E", "/api/video/.", "/api/video/a%2Fb"}) {
    // The status is not looked at; what counts is that the listing is the same afterwards.
    call("DELETE", bad);
  }
  EXPECT_EQ(tree(home("videos")), before);

  // A real delete takes the job, its voices and its MP4.
  EXPECT_EQ(call("DELETE", "/api/video/" + newer.id).status, 204);
  EXPECT_FALSE(fs::exists(done.file));
  EXPECT_FALSE(loadVideoJob(newer.id));
  // Deleting a video that is already gone gets the same answer, so a repeated request does no
  // harm.
  EXPECT_EQ(call("DELETE", "/api/video/" + newer.id).status, 204);
}

// A project name holding a NUL (from the route or the model) never reaches the user's file of
// the name before it: the upload, the answer and the delete keep to the cleaned project's folder.
TEST_F(VideoRoutes, AProjectNameWithANulNeverReachesAnotherFile) {
  // This file sits exactly where the project name would lead if it were cut at the NUL.
  writeText(projects("notes.txt"), "my notes");
  VideoJob j = putJob("rendering", 100);
  // The length is given because the text holds a NUL: nine characters, the NUL and the x make 11.
  // Without it the string would end at "notes.txt" and test nothing.
  updateVideoJob(
      j.id, [](VideoJob& v) { return !(v.project = std::string("notes.txt\0x", 11)).empty(); });
  const std::string mp4(2000, 'v');
  EXPECT_EQ(call("POST", "/api/video/job/" + j.id + "/file", mp4).status, 204);
  const VideoJob done = job(j.id);
  // The NUL is dropped and the x kept, so the folder belongs to "notes.txtx".
  EXPECT_EQ(fs::path(done.file).parent_path().string(), projects("notes.txtx/videos"));
  EXPECT_EQ(readText(done.file), mp4);
  EXPECT_EQ(call("GET", "/api/video/" + j.id + "/mp4").body, mp4);
  EXPECT_EQ(call("DELETE", "/api/video/" + j.id).status, 204);
  EXPECT_FALSE(fs::exists(done.file));
  // Checked last, after upload, download and delete have each had their chance to touch it.
  EXPECT_EQ(readText(projects("notes.txt")), "my notes");
}

TEST_F(VideoRoutes, UploadsRefusedForMissingJobsAndCutOffBodies) {
  for (const char* id : {"nothere", "..", ".", "a%2Fb"}) {
    auto r = call("POST", std::string("/api/video/job/") + id + "/file", std::string(2000, 'm'));
    // The router sends a path with a "." or ".." element to its cleaned form first.
    EXPECT_TRUE(r.status == 404 || r.status == 301) << id << " " << r.status;
  }
  EXPECT_EQ(call("POST", "/api/video/job/nothere/file", std::string(2000, 'm')).body,
            "no such video\n");

  VideoJob j = putJob("rendering", 100);
  {
    // Announces 50000 bytes and sends 20000. The inner scope ends the connection, so the server's
    // read breaks off in the middle of the body.
    RawConn conn(server_->port());
    conn.send("POST /api/video/job/" + j.id +
              "/file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
              "\r\nContent-Length: 50000\r\n\r\n" + std::string(20000, 'c'));
    // Waits for the part file before hanging up; otherwise the test might end the connection
    // before the upload had begun and prove nothing about the cleanup.
    ASSERT_TRUE(waitUntil([&] { return partFiles(projects()).size() == 1; }));
  }
  // The server notices the lost connection in its own time, so the cleanup is waited for.
  ASSERT_TRUE(waitUntil([&] { return partFiles(projects()).empty(); }));
  EXPECT_EQ(job(j.id).status.text(), "rendering");
  EXPECT_FALSE(fs::exists(videoFilePath(j)));
}

TEST_F(VideoRoutes, TwoUploadsOfOneJobWriteTheirOwnFiles) {
  VideoJob j = putJob("rendering", 100);
  // One head for both uploads: 4000 bytes are promised and sent in two halves, so each upload can
  // be held open. The value secs=abc is there to be read as 0.
  const std::string head =
      "POST /api/video/job/" + j.id +
      "/file?secs=abc&took=1.5 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
      "\r\nContent-Length: 4000\r\n\r\n";
  RawConn a(server_->port());
  a.send(head + std::string(2000, 'a'));
  ASSERT_TRUE(waitUntil([&] { return partFiles(projects()).size() == 1; }));
  RawConn b(server_->port());
  b.send(head + std::string(2000, 'b'));
  // Two part files at once show that the uploads are open together, each under its own random
  // name.
  ASSERT_TRUE(waitUntil([&] { return partFiles(projects()).size() == 2; }));
  b.send(std::string(2000, 'b'));
  EXPECT_EQ(b.readResponse()->status, 204);
  // The upload that began first ends last, when the other has already marked the job done; it is
  // still accepted and replaces the file.
  a.send(std::string(2000, 'a'));
  EXPECT_EQ(a.readResponse()->status, 204);
  // 4000 times 'a' with no 'b' among them: the last rename wins and the contents did not mix.
  EXPECT_EQ(readText(videoFilePath(j)), std::string(4000, 'a'));
  EXPECT_TRUE(partFiles(projects()).empty());
  EXPECT_EQ(job(j.id).secs, 0);
  EXPECT_EQ(job(j.id).took, 1.5);
  // Neither codec was given in the query, so just the slash between the two empty values is left.
  EXPECT_EQ(job(j.id).codec, "/");
}

TEST_F(VideoRoutes, AnUploadOver300MiBIsRefused) {
  VideoJob j = putJob("rendering", 100);
  // One byte over the cap, 314572801 in total, which is the smallest body that must be refused for
  // its length.
  const uint64_t size = (uint64_t{300} << 20) + 1;
  RawConn conn(server_->port());
  conn.send("POST /api/video/job/" + j.id +
            "/file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
            "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  const std::string block(1 << 20, 'z');
  for (uint64_t sent = 0; sent < size;) {
    // Sends 300 blocks of 1 MiB and then the single byte that is left.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - sent));
    if (!conn.send(std::string_view(block).substr(0, n))) break;  // refused before the end
    sent += n;
  }
  auto r = conn.readResponse(false, std::chrono::seconds(60));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "upload failed\n");
  EXPECT_TRUE(partFiles(projects()).empty());
  EXPECT_FALSE(fs::exists(videoFilePath(j)));
  EXPECT_EQ(job(j.id).status.text(), "rendering");
}

TEST_F(VideoRoutes, PicturesAreServedOnlyWhenTheyArePictures) {
  writeText(outside("pic.png"), std::string("\x89PNG\r\n\x1a\n") + "rest");
  // The length is explicit because the size field holds NULs: four bytes each for RIFF, the size,
  // WEBP and the chunk name make 16.
  writeText(outside("pic.webp"), std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
  // A picture by its name alone; the first bytes decide, so it must give 404.
  writeText(outside("notes.png"), "just some text");
  VideoJob j = putJob("ready", 100);
  updateVideoJob(j.id, [&](VideoJob& v) {
    v.images = {{"logo", outside("pic.png")},
                {"p0", outside("notes.png")},
                {"p1", outside("pic.webp")},
                {"p2", outside("gone.png")}};
    return true;
  });
  const std::string base = "/api/video/job/" + j.id + "/image/";
  auto logo = call("GET", base + "logo");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(call("GET", base + "p1").headers.get("Content-Type"), "image/webp");
  // Three ways to 404: p0 is text, p2 names a file that does not exist, and p9 is not a key of the
  // job.
  for (const char* key : {"p0", "p2", "p9"}) EXPECT_EQ(call("GET", base + key).status, 404) << key;
  EXPECT_EQ(call("GET", "/api/video/job/nothere/image/logo").status, 404);
  Json o = json(call("POST", "/api/video/next"));
  EXPECT_EQ(o["images"]["logo"], base + "logo");
}

TEST_F(VideoRoutes, MakeRefusesBadBodiesAndBoundsTheScripts) {
  EXPECT_EQ(call("POST", "/api/videos/make", "not json").status, 400);
  // Valid JSON, but an array instead of an object, so the request decoder turns it down.
  EXPECT_EQ(json(call("POST", "/api/videos/make", "[1]")), Json({{"error", "bad request"}}));
  // The text alone is ten bytes over the 4 MiB limit, so the body is refused although it is
  // well-formed JSON.
  const std::string huge = R"({"about":")" + std::string((4 << 20) + 10, 'a') + "\"}";
  EXPECT_EQ(call("POST", "/api/videos/make", huge).status, 400);
  // Members of the wrong type are no request: nothing is queued and no script is asked for.
  for (const char* body : {R"({"about":"x","count":"1"})", R"({"scripts":"x"})",
                           R"({"about":"x","no_voice":"yes"})",
                           R"({"scripts":[{"lines":[{"say":5}]}]})"}) {
    auto r = call("POST", "/api/videos/make", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json(r), Json({{"error", "bad request"}})) << body;
  }
  // Checked after the bad bodies and before the good one, so a task or job left by a refused
  // request would show here.
  EXPECT_EQ(videoTasksRunningForTest(), 0);
  EXPECT_TRUE(listVideoJobs().empty());
  Json many = Json{{"scripts", Json::array()}};
  for (int i = 0; i < 5000; ++i) many["scripts"].push_back({{"lines", {{{"say", "x"}}}}});
  // 5000 scripts are sent and the answer reports the 1000 that were accepted.
  EXPECT_EQ(json(call("POST", "/api/videos/make", toJSON(many))), Json({{"queued", 1000}}));
  // The answer comes before the jobs are written, so the count below must wait until the
  // background tasks are done.
  ASSERT_TRUE(waitUntil([] { return videoTasksRunningForTest() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(listVideoJobs().size(), 1000u);
}

TEST_F(VideoRoutes, TheListShows300CountsAllAndNeverATokenOrAnOldReport) {
  // Even numbers are done and odd ones ready, 175 of each, with creation times from 1000 to 1349.
  for (int i = 0; i < 350; ++i) putJob(i % 2 ? "ready" : "done", 1000 + i);
  writeText(home("social.json"),
            R"({"accounts":[{"id":"17","platform":"instagram","username":"shop","page_name":"P",)"
            R"("token":"SECRET-TOKEN-1","connected":1}],"autopost":{"on":true,"per_day":4,)"
            R"("from":8,"to":20}})");
  auto r = call("GET", "/api/videos");
  ASSERT_EQ(r.status, 200);
  Json o = json(r);
  EXPECT_EQ(o["videos"].size(), 300u);
  // 1349 is the newest creation time, so the cut at 300 drops the oldest jobs.
  EXPECT_EQ(o["videos"][0]["created"], 1349);
  EXPECT_EQ(o["counts"], Json({{"done", 175}, {"ready", 175}}));
  EXPECT_TRUE(o["renderer"].is_null());
  EXPECT_EQ(o["voice"], false);
  EXPECT_EQ(o["autopost"], Json({{"on", true}, {"per_day", 4}, {"from", 8}, {"to", 20}}));
  EXPECT_EQ(o["accounts"], Json::array({{{"id", "17"},
                                         {"platform", "instagram"},
                                         {"username", "shop"},
                                         {"page", "P"},
                                         {"project", ""}}}));
  // Searches the raw answer, so the token would be found under whatever key it stood.
  EXPECT_EQ(r.body.find("SECRET-TOKEN-1"), std::string::npos);

  EXPECT_EQ(call("POST", "/api/video/worker", R"({"ok":true,"video":"avc1"})").status, 204);
  EXPECT_EQ(json(call("GET", "/api/videos"))["renderer"], Json({{"ok", true}, {"video", "avc1"}}));
  resetRendererForTest();  // a restart
  // The report lives in memory, not in a file, so after a restart it is null until a page reports
  // again.
  EXPECT_TRUE(json(call("GET", "/api/videos"))["renderer"].is_null());
}

TEST_F(VideoRoutes, RetryRequeuesAnyJob) {
  VideoJob j = putJob("failed", 100);
  // Gives the job the marks of one that has used up its tries, so the test can tell which fields a
  // retry resets.
  updateVideoJob(j.id, [](VideoJob& v) {
    v.tries = 3;
    v.error = "rendering stalled";
    v.stage = "failed";
    return true;
  });
  EXPECT_EQ(call("POST", "/api/video/" + j.id + "/retry").status, 204);
  VideoJob r = job(j.id);
  EXPECT_EQ(r.status.text(), "queued");
  EXPECT_EQ(r.tries, 0);
  EXPECT_EQ(r.error, "");
  // The retry clears the error and the tries but leaves the old stage in place.
  EXPECT_EQ(r.stage, "failed");
  // An unknown id is answered like a known one.
  EXPECT_EQ(call("POST", "/api/video/nothere/retry").status, 204);
}

}  // namespace
}  // namespace tavrin
