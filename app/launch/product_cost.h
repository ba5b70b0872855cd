// The print-on-demand cost of a merch product by its kind (hoodie, sweatshirt, poster, stickers,
// hat, mug, t-shirt), found from its own words: the one table and word matcher behind the pricing
// plan (PRICING.md) and the average profit of the ad and outreach moves. Pure; thread-safe.
#pragma once

#include <string_view>

namespace tavrin {

// The estimate for one product: the kind shown, the base cost and the shipping in dollars.
struct ProductCost {
  std::string_view kind;
  double base = 0;
  double shipping = 0;
};

// The product's kind and cost. Kind words are whole words of the lower-cased text (a word is a run
// of letters and digits), each also in its plural with "s": hood, hooded, hoodie, hoody, sweat,
// sweater, sweatshirt, sweatpants (hoodie, $29 + $8); crew, crewneck (sweatshirt, $24 + $7);
// poster, print (poster, $11 + $5); sticker (stickers, $3 + $2); hat, cap (hat, $16 + $5); mug
// (mug, $9 + $6); tee, shirt, tshirt (t-shirt, $13.50 + $4.75). The name decides when it holds a
// kind word, by its last one (the noun a product name ends on: "Cap Sleeve Tee" is a tee);
// otherwise the description's first kind word ("a soft tee with a bold print" is a tee); a
// t-shirt when neither holds one. So "childhood" is no hood and "that" no hat.
ProductCost productCost(std::string_view name, std::string_view description);

}  // namespace tavrin
