// Publishing a project to Netlify: the zip of its published files (writeSiteZip), written to a
// private file in the data directory and posted from there to Netlify's API with the owner's
// access token; the site's id and addresses kept in the project's .tavrin.json. No lock;
// thread-safe.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tavrin {

struct NetlifySite {
  std::string url;    // the site's public address
  std::string admin;  // its page in Netlify's administration
};

// Deploys the project `name`: a new site (POST /api/v1/sites) when no valid site id is saved,
// else a new deploy of the saved one (POST /api/v1/sites/<id>/deploys); a 404 on a saved site
// forgets it and makes a new one in the same call. A site id is valid when it holds only letters,
// digits and "-". 180 s at most, and less when `ctx` ends. A success needs a JSON object with a
// valid site id and an address (ssl_url, else url) for a new site, and an address (or a saved
// one) for a saved site; only then is the site recorded. Errors: projectDir's, "add a Netlify
// access token first", the zip's or its file's ("writing <path>: ..."), "couldn't reach Netlify:
// ...", "Netlify didn't accept the access token — ..." (401, 403), "Netlify refused the deploy
// (HTTP <status>)" (the first 300 bytes of Netlify's answer go to the log), "Netlify answered
// <status> without a site: <its first 300 bytes>", writeMeta's when a deleted site cannot be
// forgotten, "published at <url>, but its Netlify record couldn't be saved: ..." after a deploy.
[[nodiscard]] Result<NetlifySite> netlifyDeploy(const Context& ctx, const std::string& name,
                                                const std::string& token);

// Removes the site zips that deploys of an earlier run left in the data directory (a run killed
// mid-deploy); one process owns the directory, so at start-up none is in use. Returns how many.
int removeDeployLeftovers();

}  // namespace tavrin
