/*
 * Maps bytes one at a time, copying printable ASCII and turning table glyphs into UTF-8.
 */
#include "cp437.h"

#include <cstdint>

#include "platform/host/host_console.h"

namespace {

void put_utf8(uint16_t glyph, std::string& out) {
  // Three bytes hold the UTF-8 form of any 16-bit code point.
  char bytes[3];
  out.append(bytes, host::utf8_bytes(glyph, bytes));
}

}  // namespace

std::string cp437_name(const std::string& name) {
  std::string out;
  // Unsigned, so that E1h gives table index 61h, not a negative one.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F)
      out += '?';
    else if (c < 0x80)
      out += static_cast<char>(c);
    else
      put_utf8(host::kCp437High[c - 0x80], out);
  }
  return out;
}

std::string cp437_text(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Tested first, or the control branch below would show 0Dh as a glyph.
    if (c == '\r') continue;
    if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F))
      out += static_cast<char>(c);
    else if (c < 0x20)
      put_utf8(host::kCp437Controls[c], out);
    else if (c == 0x7F)
      put_utf8(host::kCp437Delete, out);
    else
      put_utf8(host::kCp437High[c - 0x80], out);
  }
  return out;
}
