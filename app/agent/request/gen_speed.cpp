/*
 * Keeps a running average of measured speeds and answers with it, else with the best stored tuning
 * of the selected model, else with a constant. noteGenTPS feeds the average and genTPS reads it,
 * both under speedMu().
 */
#include "agent/request/gen_speed.h"

#include <cmath>
#include <mutex>

#include "runtime/catalog/catalog.h"
#include "store/settings.h"

namespace tavrin {
namespace {

constexpr double kUnknownSpeed = 8;

std::mutex& speedMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
double& average() {  // guarded by speedMu()
  static double avg = 0;
  return avg;
}

}  // namespace

void noteGenTPS(double tps) {
  if (!std::isfinite(tps) || tps <= 0 || tps > 5000) return;
  std::lock_guard lock(speedMu());
  double& avg = average();
  // 0 means "none yet"; accepted speeds are above 0, so the average never returns to it. 10 and
  // then 20 give 7 + 6 = 13.
  avg = avg == 0 ? tps : 0.7 * avg + 0.3 * tps;
}

double tunedGenTPS(const std::map<std::string, Json>& tuned, const std::string& modelID) {
  if (modelID.empty()) return 0;
  // The bars stop an id from matching inside a longer one.
  const std::string needle = "|" + modelID + "|";
  double best = 0;
  for (const auto& [key, entry] : tuned) {
    if (key.find(needle) == std::string::npos) continue;
    const Json* v = member(entry, "gen_tps");
    if (v != nullptr && v->is_number() && v->get<double>() > best) best = v->get<double>();
  }
  return best;
}

double genTPS() {
  {
    std::lock_guard lock(speedMu());
    if (average() > 0) return average();
  }
  const Settings s = getSettings();
  const ModelSpec* model = modelByID(s.model_id);
  const double tuned = tunedGenTPS(s.tuned, model != nullptr ? model->id : "");
  return tuned > 0 ? tuned : kUnknownSpeed;
}

void resetGenSpeedForTest() {
  std::lock_guard lock(speedMu());
  average() = 0;
}

}  // namespace tavrin
