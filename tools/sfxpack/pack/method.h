// The method a pack asks for: one of the stub's methods for every file, or
// best, every one of them tried on every file and the smallest kept. Read
// once from the command line; the pack itself never sees the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class PackMethod : uint8_t {
  kBest = 0,
  kStored = 2,
  kRunLength = 3,
  kLzwRunLength = 8,
  kLzw = 9,
  kAdaptiveLzw = 10,
  kLz77 = 11,
};

// The stub's methods, in the order best tries them: on a tie in size the
// earlier one wins.
inline constexpr PackMethod kEveryMethod[] = {PackMethod::kStored,       PackMethod::kRunLength,
                                              PackMethod::kLzwRunLength, PackMethod::kLzw,
                                              PackMethod::kAdaptiveLzw,  PackMethod::kLz77};

// "2", "3", "8", "9", "10", "11" or "best"; nothing for any other text.
std::optional<PackMethod> parse_pack_method(std::string_view text);

// The text parse_pack_method reads as `method`.
std::string pack_method_name(PackMethod method);

// The method byte of the entries `method` packs (not for best).
inline uint8_t method_number(PackMethod method) { return static_cast<uint8_t>(method); }

// "2, 3, 8, 9, 10, 11 or best", for help and messages.
std::string pack_method_choices();
