#include "media/social/reels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/unicode_text.h"
#include "media/video/video_scripts.h"
#include "tests/support/social_fixture.h"

namespace tavrin {
namespace {

class Reels : public SocialTest {};

// The title is only the fallback: once a caption is set it wins, trimmed. With no hashtags there
// must be no trailing blank lines either.
TEST(ReelsCaption, CaptionOrTitleThenHashtags) {
  VideoJob j;
  j.title = "Hello *World* now";
  j.script.hashtags = {"#a", "#b"};
  EXPECT_EQ(captionFor(j), "Hello World now\n\n#a #b");
  j.script.caption = "  Buy it  ";
  j.script.hashtags.clear();
  EXPECT_EQ(captionFor(j), "Buy it");
}

TEST_F(Reels, PostNowPublishesThroughTheWholeSequence) {
  connect({shop()});
  VideoJob j = doneJob(100, 10'000);
  auto link = postVideo(Context(), j, shop());
  ASSERT_TRUE(link.has_value()) << link.error().message();
  EXPECT_TRUE(link->starts_with("https://www.instagram.com/reel/R"));

  auto media = requestsTo("/graph/v26.0/17841400000000001/media");
  // The publish address begins with the same text as the container address, so the count is only
  // bounded from below. The container has to be created first, which makes it media[0].
  ASSERT_GE(media.size(), 1u);
  const std::string body = media[0].body;
  EXPECT_EQ(FakeMeta::formValue(body, "media_type"), "REELS");
  EXPECT_EQ(FakeMeta::formValue(body, "upload_type"), "resumable");
  EXPECT_EQ(FakeMeta::formValue(body, "is_ai_generated"), "true");
  EXPECT_EQ(FakeMeta::formValue(body, "caption"), captionFor(j));
  auto up = requestsTo("/rupload/");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].header("Authorization"), "OAuth PAGE-TOKEN");
  // Offset 0 with a file_size equal to the body's length means the whole file travels in one
  // request.
  EXPECT_EQ(up[0].header("offset"), "0");
  EXPECT_EQ(up[0].header("file_size"), "10000");
  EXPECT_EQ(up[0].body.size(), 10'000u);
  EXPECT_EQ(requestsTo("/graph/v26.0/17841400000000001/media_publish").size(), 1u);
  EXPECT_FALSE(requestsTo("/graph/v26.0/18").empty());  // the permalink lookup

  EXPECT_EQ(job(j.id).posts.at(shop().id), *link);
  const SocialState s = loadSocial();
  ASSERT_EQ(s.log.size(), 1u);
  EXPECT_EQ(s.log[0].link, *link);
  EXPECT_EQ(s.log[0].video, j.id);
  auto ev = events("videos");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), (Json{{"changed", j.id}, {"posted", *link}}));
}

TEST_F(Reels, LongCaptionAndNoLabel) {
  updateSocial([](SocialState& s) {
    // The setting removes the field altogether; it is not sent as "false".
    s.autopost.no_ai_label = true;
    return true;
  }).value();
  VideoJob j = doneJob(100);
  j.script.caption = std::string(3000, 'a');
  ASSERT_TRUE(postVideo(Context(), j, shop()).has_value());
  const std::string body = requestsTo("/graph/v26.0/17841400000000001/media").at(0).body;
  EXPECT_EQ(body.find("is_ai_generated"), std::string::npos);
  const std::string caption = FakeMeta::formValue(body, "caption");
  EXPECT_EQ(countChars(caption), kCaptionMax);
  // The ellipsis counts towards the cap: 2099 letters plus one character make 2100. In UTF-8 that
  // character takes three bytes, so comparing byte sizes would give 2102.
  EXPECT_EQ(caption, std::string(2099, 'a') + "…");
}

TEST_F(Reels, FailuresAndTheirTexts) {
  struct Case {
    std::string name;
    MetaScript script;
    std::string want;
  };
  MetaScript noTrue, error, expired, never, noURI, noLink;
  noTrue.uploadReply = R"({"success":false,"debug_info":"x"})";
  error.final = "ERROR";
  expired.final = "EXPIRED";
  // A final status never arrives, so this case ends only when the processing deadline of the pace
  // record passes.
  never.final = "";
  noURI.containerURI = false;
  noLink.permalink = false;
  // An empty `want` marks a case that must succeed in spite of the odd answer.
  const Case cases[] = {
      {"no true", noTrue, "Instagram didn't take the video upload"},
      {"error", error, "Instagram couldn't process the video: Error: Unsupported audio codec"},
      {"expired", expired, "Instagram couldn't process the video: Error: Unsupported audio codec"},
      {"never", never, "Instagram is still processing the video; it will be tried again later"},
      {"no uri", noURI, ""},
      {"no link", noLink, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    meta.setScript(c.script);
    VideoJob j = doneJob(100);
    auto r = postVideo(Context(), j, shop());
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      if (c.name == "no link") {
        // By now the reel is published, so a failed permalink lookup must not turn the post into a
        // failure; the profile address stands in for the link.
        EXPECT_EQ(*r, meta.base("instagram") + "/shop");
      }
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    // A failed attempt appears in the log but not in `posts`, so the job does not count as posted
    // on that account.
    EXPECT_TRUE(job(j.id).posts.empty());
    EXPECT_EQ(loadSocial().log.back().error, c.want);
  }
  // Without `uri` the upload goes to the service's own path.
  EXPECT_FALSE(requestsTo("/rupload/ig-api-upload/v26.0/").empty());
}

// A container answer without a usable id fails at once: no upload, no polling.
TEST_F(Reels, AContainerWithoutAUsableIDFailsBeforeTheUpload) {
  // In turn: no id, an empty one, a number instead of a string, one that would alter the path of
  // later requests, and an answer that is no object.
  for (const std::string reply :
       {R"({"uri":"x"})", R"({"id":""})", R"({"id":17900})", R"({"id":"../me"})", "[]"}) {
    SCOPED_TRACE(reply);
    MetaScript s;
    s.containerReply = reply;
    meta.setScript(s);
    // Requests pile up over the loop, so each pass counts from here; exactly one more, the
    // container call, may follow.
    const size_t before = meta.requests().size();
    auto r = postVideo(Context(), doneJob(100), shop());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Instagram didn't start the upload (no container id)");
    const auto sent = meta.requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_TRUE(sent.back().path.ends_with("/media")) << sent.back().path;
  }
}

TEST_F(Reels, AMissingFileIsARecordedFailure) {
  VideoJob j = doneJob(100);
  std::filesystem::remove(j.file);
  auto r = postVideo(Context(), j, shop());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the video file is missing");
  EXPECT_EQ(loadSocial().log.at(0).error, "the video file is missing");
  // The file is read before the first request, so a missing one costs no container.
  EXPECT_TRUE(meta.requests().empty());
}

TEST_F(Reels, ABrokenTokenIsTheGraphError) {
  SocialAccount a = shop();
  // The token used is the one in the account passed in; nothing has to be stored for this test.
  a.token = "STALE";
  auto r = postVideo(Context(), doneJob(100), a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Instagram: Invalid OAuth access token. (code 190)");
}

TEST_F(Reels, TheMarkHoldsWhileTheUploadWaits) {
  MetaScript hold;
  hold.holdUploads = true;
  meta.setScript(hold);
  VideoJob j = doneJob(100);
  // postVideo blocks until the upload is answered, so it needs a thread of its own while the mark
  // is looked at.
  std::thread post([&] { EXPECT_TRUE(postVideo(Context(), j, shop()).has_value()); });
  // Without this wait the check below could run before the post has set its mark.
  ASSERT_TRUE(meta.waitUpload(std::chrono::seconds(30)));
  EXPECT_TRUE(postingNow(j.id, shop().id));
  meta.releaseUploads();
  post.join();
  EXPECT_FALSE(postingNow(j.id, shop().id));
}

}  // namespace
}  // namespace tavrin
