// A project folder exchanged again and again for a link to a private folder elsewhere while the
// owner previews it, lists it, downloads its zip and deploys it: every answer and every upload
// holds the project's own files or nothing, never a file of the other folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/context.h"
#include "sites/netlify.h"
#include "sites/routes.h"
#include "store/workspace.h"
#include "tests/support/fake_netlify.h"
#include "tests/support/path_swapper.h"
#include "tests/support/route_server.h"
#include "tests/support/workspace_fixture.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// The private file exists only outside: its name in a listing or a zip (entry names are stored
// as they are), or its bytes in an answer, is a leak.
constexpr std::string_view kPrivateName = "tax-return.pdf";
constexpr std::string_view kPrivateBytes = "PRIVATE-RETURN";

class ProjectSwap : public WorkspaceTest {};

TEST_F(ProjectSwap, AProjectSwappedForALinkNeverSendsTheOtherFolder) {
  const std::string dir = projectsRoot() + "/shop";
  writeText(dir + "/index.html", "<html>the-site</html>");
  const std::string outside = home_.outside("private");
  writeText(outside + "/" + std::string(kPrivateName), std::string(kPrivateBytes));
  const std::string swap = projectsRoot() + "/.swap";
  fs::create_directory_symlink(outside, swap);
  FakeNetlify netlify;
  RouteServer app([](RouteGroup& g) { projectRoutes(g); });

  std::map<std::string, int> leaked;  // by what sent it: how many answers held a private byte
  int previews = 0, zips = 0, lists = 0, deploys = 0;
  auto leaks = [](std::string_view bytes) {
    return bytes.find(kPrivateName) != std::string_view::npos ||
           bytes.find(kPrivateBytes) != std::string_view::npos;
  };
  {
    PathSwapper swapper(dir, swap);
    for (int i = 0; i < 60; ++i) {
      for (int j = 0; j < 10; ++j) {
        RawResponse page = app.call("GET", "/preview/shop/" + std::string(kPrivateName));
        if (leaks(page.body)) ++leaked["preview"];
        RawResponse entry = app.call("GET", "/preview/shop/");
        if (leaks(entry.body)) ++leaked["preview"];
        if (entry.status == 200 && entry.body.find("the-site") != std::string::npos) ++previews;
      }
      RawResponse zip = app.call("GET", "/api/projects/shop/zip");
      if (leaks(zip.body)) ++leaked["zip"];
      if (zip.body.find("index.html") != std::string::npos) ++zips;
      RawResponse files = app.call("GET", "/api/projects/shop/files");
      if (leaks(files.body)) ++leaked["file list"];
      if (files.status == 200) ++lists;
      if (netlifyDeploy(Context(), "shop", "tok")) ++deploys;
    }
    EXPECT_EQ(swapper.error(), 0);
    EXPECT_GT(swapper.swaps(), 0);
  }
  for (const FakeRequest& r : netlify.requests()) {
    if (leaks(r.body)) ++leaked["deploy"];
  }
  EXPECT_EQ(leaked, (std::map<std::string, int>{}));
  // While the folder stands in its place, each of them still works.
  EXPECT_GT(previews, 0);
  EXPECT_GT(zips, 0);
  EXPECT_GT(lists, 0);
  EXPECT_GT(deploys, 0);
}

}  // namespace
}  // namespace tavrin
