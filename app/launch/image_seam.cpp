#include "launch/image_seam.h"

#include <utility>

#include "images/engine/resume.h"
#include "images/print/image_tools.h"
#include "images/print/print_art.h"

namespace tavrin {

LaunchImageTools launchImageTools() {
  LaunchImageTools t;
  t.generate = toolGenerateImage;
  t.mockup = toolMockup;
  t.briefGarment = [](std::string_view prompt, std::string_view name) {
    GarmentBrief b = briefGarment(prompt, name);
    return std::pair(std::move(b.kind), std::move(b.fabric));
  };
  t.artworkPrompt = [](std::string_view prompt, std::string_view name, std::string_view kind,
                       std::string_view fabric) {
    ArtPrompt a = artworkPrompt(prompt, name, kind, fabric);
    return std::pair(std::move(a.prompt), std::move(a.background));
  };
  t.resumeWhenReady = resumeWhenImagesReady;
  t.installNote = imageInstallNote;
  return t;
}

}  // namespace tavrin
