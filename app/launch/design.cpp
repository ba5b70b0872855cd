/*
 * Turns one product into one picture by calling the drawing tools and reading the file path out of
 * their text replies. Merch takes up to four steps: garment brief, artwork prompt, drawing, then
 * mockup, each fed by the ones before. Other business types need a single drawing. A failed
 * drawing ends the call with an error, while a failed mockup does not.
 */
#include "launch/design.h"

#include "base/first_line.h"
#include "base/unicode_text.h"
#include "launch/image_seam.h"
#include "missions/mission.h"

namespace tavrin {
namespace {

constexpr std::string_view kAttach = "📎 ";

// The reply text comes first; the error's message serves only when that text is empty.
Error toolFailure(const ToolOutcome& out) {
  std::string text = out.text;
  if (text.empty() && out.error) text = out.error->message();
  return Error::unavailable(std::string(firstLine(text)));
}

}  // namespace

std::string attachedPath(std::string_view reply) {
  size_t at = 0;
  while (at <= reply.size()) {
    size_t end = reply.find('\n', at);
    std::string_view line = reply.substr(at, end == std::string_view::npos ? reply.npos : end - at);
    if (line.starts_with(kAttach)) return std::string(trimSpace(line.substr(kAttach.size())));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return "";
}

Result<std::string> designProduct(const Context& ctx, std::string_view project, size_t index,
                                  std::string_view businessType, const BrandProduct& product,
                                  const LaunchImageTools& tools) {
  const std::string stem = slugify(product.name);
  // The comparison is exact, so "Merch" with a capital takes the photograph branch.
  if (!businessType.empty() && businessType != "merch") {
    Json a = {{"prompt", product.design_prompt +
                             ". Premium commercial product/hero image, clean composition, "
                             "cinematic lighting, high detail."},
              {"project", project},
              {"name", stem},
              {"count", 1}};
    ToolOutcome out = tools.generate(ctx, Args(std::move(a)));
    std::string path = out.ok ? attachedPath(out.text) : "";
    // A reply marked ok but without a path line fails too, and its first line becomes the error.
    if (path.empty()) return fail(toolFailure(out));
    return path;
  }
  auto [garment, fabric] = tools.briefGarment(product.design_prompt, product.name);
  auto [prompt, background] =
      tools.artworkPrompt(product.design_prompt, product.name, garment, fabric);
  Json a = {{"prompt", prompt},
            {"project", project},
            {"name", stem},
            {"count", 1},
            {"transparent", true},
            {"artwork", true},
            {"background", background}};
  ToolOutcome drawn = tools.generate(ctx, Args(std::move(a)));
  const std::string design = drawn.ok ? attachedPath(drawn.text) : "";
  if (design.empty()) return fail(toolFailure(drawn));
  static constexpr const char* kColours[] = {"black", "white", "heather gray", "sand"};
  // A fabric from the brief wins. Otherwise the colours repeat every four products: index 5 gives
  // 5 % 4 = 1, white.
  const std::string colour = !fabric.empty() ? fabric : kColours[index % 4];
  Json m = {{"image", design}, {"colors", Json::array({colour})}, {"garment", garment}};
  ToolOutcome mock = tools.mockup(ctx, Args(std::move(m)));
  if (mock.ok) {
    if (std::string path = attachedPath(mock.text); !path.empty()) return path;
  }
  // Reached when the mockup failed or named no file; the artwork already drawn is still a usable
  // picture.
  return design;
}

}  // namespace tavrin
