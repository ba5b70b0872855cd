/*
 * Keeps two process-wide objects, the progress record and the last model id, and joins them in
 * setupSnapshot. The record is read before the id's mutex is taken, so the two locks never nest.
 */
#include "runtime/setup_progress.h"

#include <mutex>

namespace tavrin {
namespace {

struct SetupModel {
  std::mutex mu;
  std::string id;  // guarded by mu
};

SetupModel& setupModel() {
  static auto* m = new SetupModel();  // never freed, like the record
  return *m;
}

}  // namespace

Progress& setupProgress() {
  static auto* p = new Progress();
  return *p;
}

void setSetupModel(const std::string& id) {
  SetupModel& m = setupModel();
  std::lock_guard lock(m.mu);
  m.id = id;
}

Json setupSnapshot() {
  Json o = setupProgress().snapshot();
  SetupModel& m = setupModel();
  std::lock_guard lock(m.mu);
  o["model_id"] = m.id;
  return o;
}

}  // namespace tavrin
