// What interrupted downloads, engine installs and self-updates leave behind, swept at start-up
// (which holds the data directory's lock, so no other process of ours is installing).
// Thread-safe, but meant for start-up only.
#pragma once

namespace tavrin {

// Removes the self-update's temporary copies in the data directory (whatever their age), the
// engine installs' staging folders (engine/<variant>.new) and the temporaries of writeFileAtomic
// in the engine download folder (engine/_downloads) whose writer no longer runs. A download's
// resume files (<file>.part, <file>.part.json) and installed engines are kept. Returns how many
// files and folders went.
int removeDownloadLeftovers();

}  // namespace tavrin
