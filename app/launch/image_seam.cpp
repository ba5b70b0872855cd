#include "launch/image_seam.h"

#include <mutex>

#include "images/engine/resume.h"
#include "images/print/image_tools.h"
#include "images/print/print_art.h"

namespace tavrin {
namespace {

std::mutex& seamMu() {
  static std::mutex mu;
  return mu;
}
LaunchImageTools& seam() {
  static LaunchImageTools t;
  return t;
}

}  // namespace

void setLaunchImageTools(LaunchImageTools tools) {
  std::lock_guard lock(seamMu());
  seam() = std::move(tools);
}

LaunchImageTools launchImageTools() {
  LaunchImageTools t;
  {
    std::lock_guard lock(seamMu());
    t = seam();
  }
  if (!t.generate) t.generate = toolGenerateImage;
  if (!t.mockup) t.mockup = toolMockup;
  if (!t.briefGarment) {
    t.briefGarment = [](std::string_view prompt, std::string_view name) {
      GarmentBrief b = briefGarment(prompt, name);
      return std::pair(std::move(b.kind), std::move(b.fabric));
    };
  }
  if (!t.artworkPrompt) {
    t.artworkPrompt = [](std::string_view prompt, std::string_view name, std::string_view kind,
                         std::string_view fabric) {
      ArtPrompt a = artworkPrompt(prompt, name, kind, fabric);
      return std::pair(std::move(a.prompt), std::move(a.background));
    };
  }
  if (!t.resumeWhenReady) t.resumeWhenReady = resumeWhenImagesReady;
  if (!t.installNote) t.installNote = imageInstallNote;
  return t;
}

}  // namespace tavrin
