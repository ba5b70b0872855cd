#include "launch/product_cost.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace tavrin {
namespace {

TEST(ProductCost, KindsAreFoundByWholeWordsAndTheNameDecidesFirst) {
  const std::tuple<const char*, const char*, const char*> rows[] = {
      // Whole words only.
      {"Glow Stripe Tee", "A tee that glows.", "t-shirt"},
      {"Childhood Tee", "For the neighborhood.", "t-shirt"},
      {"Neighborhood Tee", "", "t-shirt"},
      {"Landscape Tee", "Escape the city.", "t-shirt"},
      {"Blueprint Tee", "A footprint in ink; screen-printed.", "t-shirt"},
      {"Smug Cat Tee", "Screw it.", "t-shirt"},
      {"What a Chat", "", "t-shirt"},
      {"Classic T-Shirt", "", "t-shirt"},
      {"Night Owl Hoodie", "", "hoodie"},
      {"Cozy Hoody", "", "hoodie"},
      {"Hooded Jacket", "", "hoodie"},
      {"Crewneck Sweatshirt", "", "hoodie"},  // a name's last kind word is its noun
      {"Sweatpants", "", "hoodie"},
      {"Crewneck", "Soft and warm.", "sweatshirt"},
      {"City Poster", "", "poster"},
      {"Art Print", "", "poster"},
      {"Owl Stickers", "Three of them.", "stickers"},
      {"Bucket Hat", "", "hat"},
      {"Logo", "Embroidered caps.", "hat"},
      {"Big Mug", "", "mug"},
      {"MUG", "", "mug"},
      {"Tasse", "Ein Becher für Kaffee — mug.", "mug"},
      // Plurals.
      {"Hoodies", "", "hoodie"},
      {"Crewnecks", "", "sweatshirt"},
      {"Prints", "", "poster"},
      {"Caps", "", "hat"},
      {"Mugs", "", "mug"},
      {"Tees", "Two of them.", "t-shirt"},
      // The name's kind beats the description's; in a name its last kind word counts, in a
      // description its first.
      {"Bold Tee", "a soft tee with a bold print", "t-shirt"},
      {"Fitted Tee", "a fitted tee with cap sleeves", "t-shirt"},
      {"Cap Sleeve Tee", "", "t-shirt"},
      {"Tee Ball Cap", "", "hat"},
      {"Summer Drop", "a fitted tee with cap sleeves", "t-shirt"},
      {"Summer Drop", "A poster of our best tee design.", "poster"},
      {"Owl Hoodie", "Printed with a poster-style owl.", "hoodie"},
  };
  for (const auto& [name, description, kind] : rows) {
    SCOPED_TRACE(std::string(name) + " / " + description);
    EXPECT_EQ(productCost(name, description).kind, kind);
  }
  const ProductCost hat = productCost("Bucket Hat", "");
  EXPECT_EQ(hat.base, 16);
  EXPECT_EQ(hat.shipping, 5);
}

}  // namespace
}  // namespace tavrin
