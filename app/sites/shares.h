// Project shares: read-only file servers on every interface (for other devices on the local
// network) and public quick tunnels of the `cloudflared` tool in front of them. In memory only;
// ended by stopShare, project deletion and shutdown. Thread-safe (the shares lock guards the
// registry and the addresses and tunnel of each share).
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "fetch/progress.h"

namespace tavrin {

struct ShareInfo {
  int port = 0;
  std::string lan;     // "http://<private IPv4>:<port>/", "" when the PC has none
  std::string publicAddress;  // "https://<host>/", "" while there is no tunnel
};

// The project's share, started when there is none: a server on 0.0.0.0 (a port the system picks)
// answering GET and HEAD with the project's published files (no reporter, no local-only guard)
// and 405 "read-only" otherwise. It serves only while the project folder is the one shared (the
// same device and inode at the same place, links followed, checked on each request); once the
// folder is moved or replaced (by another folder, a link or a mount) the request answers 404 and
// the share stops.
// Errors: projectDir's ("bad project name", "project not found"), the folder's state, the listen
// error.
[[nodiscard]] Result<ShareInfo> ensureShareServer(const std::string& name);

// The project's public address (with a trailing "/"): the recorded one, else a new tunnel of the
// tool at engine/cloudflared (downloaded and checked on first use, reported to `progress` as
// "Cloudflare tunnel"). Overlapping calls for one project share one start. Errors: those of
// ensureShareServer; "couldn't download the tunnel tool: ..." ("the PC seems offline (the release
// listing couldn't be fetched)" when there is no listing); the start error; "the tunnel didn't
// come up (is the PC online?)" when no address comes in time (the LAN share stays); the context's
// error when the caller leaves (the tool is killed).
[[nodiscard]] Result<std::string> startPublic(const Context& ctx, const std::string& name,
                                              Progress& progress);

// The live share addresses of the project `name`: "lan" and/or "public"; empty when the project
// is not shared.
std::map<std::string, std::string> shareURLs(const std::string& name);

// Stops the share of the project `name` (its server and tunnel); nothing when it is not shared.
void stopShare(const std::string& name);

// Stops every project share (its local-network server and its public tunnel). Shutdown calls it.
void stopAllShares();

// The tunnel tool's release file for this machine's architecture ("cloudflared-linux-amd64").
std::string tunnelAssetName();

// How long a new tunnel may take to print its address (45 s; tests shorten it).
struct SharePace {
  std::chrono::milliseconds tunnelWait{45000};
};
SharePace sharePace();
void setSharePaceForTest(SharePace pace);

// The first quick-tunnel address in `line` ("https://<label>.trycloudflare.com", nothing of the
// host after it); "" when none.
std::string findTunnelAddress(std::string_view line);

}  // namespace tavrin
