// The folder images/print/ holds print files and mockups, what users get from the merch designs
// of a brand: the print art prompts and keying (print_art.h), the garment mockups (mockup.h, with
// their shapes and masks), the repair of older mockups (mockup_repair.h) and the agent's picture
// tools generate_image, make_print_file and make_mockup (here).
//
// The agent's picture tools: generate_image (drawing through generateImages, print art on a
// backdrop that is cut out, the install started when the engine is missing), make_print_file and
// make_mockup; the folder drawings go to, and the test drawing the Settings route starts.
// Thread-safe; the tools run on any turn's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "tools/args.h"
#include "tools/tool.h"

namespace re2 {
class RE2;
}

namespace tavrin {

// generate_image, make_print_file and make_mockup, in that order.
std::vector<ToolDef> imageTools();

// The run functions (the launch flow and the site editor call them directly). make_print_file and
// make_mockup write "<design>-print-WxH.png" and "<design>-mockup-<colour>.png" beside a design
// inside the workspace, into the workspace's Images folder for one outside it, and never over an
// existing file: a taken name gets "-2", "-3", ...
ToolOutcome toolGenerateImage(const Context& ctx, const Args& args);
ToolOutcome toolPrintFile(const Context& ctx, const Args& args);
ToolOutcome toolMockup(const Context& ctx, const Args& args);

// Where drawings go: Projects/<cleaned project>/images, or the workspace's Images folder for no
// project (a name that cleans to "", "." or ".." counts as none). Created on every call.
std::string outDirFor(std::string_view project);

// The first n blank-separated words joined with single blanks.
std::string firstWords(std::string_view text, int n);

// The value (default when 0 or less) limited to 256..2048 and rounded to a multiple of 64, halves
// up.
int round64(int value, int def);

// "(?m)^📎 (.+)$": the file lines of the tools' replies; group 1 is the path.
const re2::RE2& attachLinePattern();

// The test drawing: one picture named tavrin-test, then the "images-test" event with the reply.
void runTestDrawing();

}  // namespace tavrin
