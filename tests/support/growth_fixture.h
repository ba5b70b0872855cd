// The growth moves' test fixture: a launched brand's project laid out on disk (brand.json and a
// rendered site), the scripted model server, stub drawing tools that count their pictures, and
// readers of the files the moves write.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <utility>

#include "agent/loop/approvals_inbox.h"
#include "agent/request/user_first.h"
#include "agent/turn.h"
#include "agent/turn/turn_routes.h"
#include "base/clock.h"
#include "launch/brand.h"
#include "launch/image_seam.h"
#include "missions/books/history.h"
#include "missions/books/ledger.h"
#include "runtime/image_swap.h"
#include "sites/shares.h"
#include "sites/site_render.h"
#include "store/data_dir.h"
#include "store/settings.h"
#include "store/workspace.h"
#include "tests/support/fake_engine.h"
#include "tests/support/fake_netlify.h"
#include "tests/support/fake_tunnel.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/route_server.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/workspace_fixture.h"
#include "tools/table/tool_table.h"

namespace tavrin {

inline Json productJSON(const std::string& name, const std::string& price = "$30") {
  return {{"name", name},
          {"description", "A fresh piece."},
          {"price", price},
          {"design_prompt", "art of " + name},
          {"unit_cost", "$9"}};
}

class GrowthTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    updateSettings([](Settings& s) {
      s.cloud_boost = "off";
      s.internet_tools = false;
    });
    ASSERT_TRUE(model_.start());
    ::setenv("TAVRIN_ENGINE_URL", model_.baseURL().c_str(), 1);
    ::setenv("TAVRIN_SD_URL", "http://127.0.0.1:1", 1);
    tools_ = launchImageTools();
    tools_.generate = [this](const Context&, const Args& a) {
      std::lock_guard lock(mu_);
      ++draws_;
      if (auto once = std::exchange(onDraw_, nullptr)) once();  // the first drawing only
      const std::string path = projectsRoot() + "/" + a.str("project") + "/images/" +
                               a.str("name") + "-" + std::to_string(draws_) + ".png";
      std::ofstream(path, std::ios::binary) << "\x89PNG\r\n\x1a\n";
      return ToolOutcome{.text = "Created 1 image(s):\n📎 " + path, .ok = true};
    };
    tools_.mockup = [](const Context&, const Args&) {
      return ToolOutcome{.text = "Couldn't make the mockup", .ok = false};
    };
    tools_.installNote = [] { return std::string("The image engine is downloading."); };
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_ENGINE_URL");
    ::unsetenv("TAVRIN_SD_URL");
  }

  std::string dir(const std::string& name = "owls") const { return projectsRoot() + "/" + name; }

  // A launched brand "Night Owls" in Projects/<name>: its products, and a site whose products
  // section lists them (then a faq, a cta and a footer) unless `change` says otherwise.
  void makeBrand(std::vector<BrandProduct> products, const std::string& type = "merch",
                 const std::function<void(SiteSpec&)>& change = nullptr,
                 const std::string& name = "owls") {
    std::filesystem::create_directories(dir(name) + "/images");
    SiteSpec site;
    site.project = name;
    site.theme = "street";
    site.brand = {.name = "Night Owls", .tagline = "Up late"};
    site.hero = {.headline = "Own the night", .subheadline = "Gear for late hours."};
    SiteSection shop{.type = "products", .id = "shop", .title = "Shop"};
    for (BrandProduct& p : products) {
      if (!p.image.empty()) {
        std::ofstream(dir(name) + "/" + p.image, std::ios::binary) << "\x89PNG\r\n\x1a\n";
      }
      shop.items.push_back({.title = p.name, .price = p.price, .image = p.image, .link = "#b"});
    }
    site.sections.push_back(std::move(shop));
    site.sections.push_back(
        {.type = "faq", .title = "FAQ", .items = {{.title = "Sizes?", .text = "All."}}});
    site.sections.push_back({.type = "cta", .title = "Join", .cta_text = "Go"});
    site.footer = {.text = "Night Owls"};
    if (change) change(site);
    ASSERT_TRUE(renderSite(2026, site));
    BrandFile b{.brand_name = "Night Owls",
                .business_type = type,
                .tagline = "Up late",
                .audience = "night people",
                .idea = "late tees",
                .theme = "street",
                .products = std::move(products)};
    ASSERT_TRUE(saveBrand(dir(name), b));
  }

  // Products "Tee 1" .. "Tee n" at $30, with drawn pictures when `drawn`.
  static std::vector<BrandProduct> tees(int n, bool drawn = true) {
    std::vector<BrandProduct> out;
    for (int i = 1; i <= n; ++i) {
      BrandProduct p{.name = "Tee " + std::to_string(i),
                     .description = "Soft.",
                     .price = "$30",
                     .design_prompt = "owl " + std::to_string(i)};
      if (drawn) {
        p.image = "images/tee-" + std::to_string(i) + ".png";
        p.design_v = 2;
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  void answer(const std::string& contains, const Json& content) {
    auto parsed = parseEngineScript(
        Json{{"replies",
              Json::array({Json{{"match", {{"body_contains", contains}}},
                                {"repeat", true},
                                {"frames", Json::array({Json{{"content", toJSON(content)}}})}}})}});
    ASSERT_TRUE(parsed) << parsed.error().message();
    model_.setScript(*parsed);
  }

  // The last chat request's body.
  Json lastAsk() {
    Json out;
    for (const FakeRequest& r : model_.requests()) {
      if (r.path.ends_with("/chat/completions")) out = parseJSON(r.body).value_or(Json());
    }
    return out;
  }
  static const Json& schemaOf(const Json& body) {
    return body.at("response_format").at("json_schema").at("schema");
  }

  ToolOutcome run(ToolOutcome (*fn)(const Context&, const Args&), Json args) {
    return fn(Context::background(), Args(std::move(args)));
  }
  // A move that draws, with the stub drawing tools.
  ToolOutcome run(ToolOutcome (*fn)(const Context&, const Args&, const LaunchImageTools&),
                  Json args) {
    return fn(Context::background(), Args(std::move(args)), tools_);
  }

  SiteSpec site(const std::string& name = "owls") {
    auto s = parseSiteSpec(readText(dir(name) + "/site.json"));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : SiteSpec{};
  }

  FakeEngine model_;
  LaunchImageTools tools_;  // the image area's tools with stub drawing, mockups and install note
  std::mutex mu_;
  int draws_ = 0;
  std::function<void()> onDraw_;
};

}  // namespace tavrin
