/*
 * Turns text into a PackMethod and back; parsing compares with what pack_method_name returns, so
 * "8" matches but "08" gives nothing.
 */
#include "method.h"

std::optional<PackMethod> parse_pack_method(std::string_view text) {
  if (text == "best") return PackMethod::kBest;
  for (PackMethod m : kEveryMethod)
    if (text == pack_method_name(m)) return m;
  return std::nullopt;
}

std::string pack_method_name(PackMethod method) {
  if (method == PackMethod::kBest) return "best";
  return std::to_string(method_number(method));
}

std::string pack_method_choices() {
  std::string text;
  for (PackMethod m : kEveryMethod) text += pack_method_name(m) + ", ";
  // Cuts the final ", "; kEveryMethod is not empty, so the subtraction cannot wrap.
  text.resize(text.size() - 2);
  return text + " or best";
}
