// Publishing a project to Netlify: its zip posted to Netlify's API with the owner's access token;
// the site's id and addresses kept in the project's .tavrin.json. No lock; thread-safe.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tavrin {

struct NetlifySite {
  std::string url;    // the site's public address
  std::string admin;  // its page in Netlify's administration
};

// Deploys the project `name`: a new site (POST /api/v1/sites) when none is saved, else a new
// deploy of the saved one (POST /api/v1/sites/<id>/deploys); a 404 on a saved site forgets it and
// makes a new one in the same call. 180 s at most, and less when `ctx` ends. Errors: projectDir's,
// "add a Netlify access token first", the zip's, "couldn't reach Netlify: ...", "Netlify said
// <status>: <at most 300 bytes of the answer>", writeMeta's when a deleted site cannot be
// forgotten, "published at <url>, but its Netlify record couldn't be saved: ..." after a deploy.
[[nodiscard]] Result<NetlifySite> netlifyDeploy(const Context& ctx, const std::string& name,
                                                const std::string& token);

}  // namespace tavrin
