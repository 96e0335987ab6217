// Code page 437, the PC character set the stub writes and entry names are
// in: the progress bar uses 176 (light shade) and 219 (full block), archive
// comments may hold any byte, and names may hold bytes of 80h and above.
// Where the system takes Unicode each byte is shown as the code page's
// glyph; only BEL, BS, TAB, LF and CR keep their control meaning, so no
// escape sequence from an archive ever reaches a terminal. Pure tables and
// conversions: the platforms decide where they apply.
#pragma once

#include <cstdint>

namespace cp437 {

// Glyphs of the control bytes 00h..1Fh (00h shows as a blank cell).
inline constexpr uint16_t kControls[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

// The glyph of 7Fh.
inline constexpr uint16_t kDelete = 0x2302;

// Glyphs of the bytes 80h..FFh.
inline constexpr uint16_t kHigh[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80h
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90h
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0h
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0h
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0h
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0h
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0h
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0h
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// True for the control bytes that a terminal or a console gets as they are
// (BEL, BS, TAB, LF, CR).
inline bool passes_to_terminal(uint8_t c) {
  return c == 0x07 || c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0D;
}

// Writes `glyph` as UTF-8 into `out`; returns the number of bytes (1 to 3).
inline unsigned utf8_bytes(uint16_t glyph, char out[3]) {
  if (glyph < 0x80) {
    out[0] = static_cast<char>(glyph);
    return 1;
  }
  if (glyph < 0x800) {
    out[0] = static_cast<char>(0xC0 | (glyph >> 6));
    out[1] = static_cast<char>(0x80 | (glyph & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (glyph >> 12));
  out[1] = static_cast<char>(0x80 | ((glyph >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (glyph & 0x3F));
  return 3;
}

// The character a byte of a file name stands for: bytes below 80h are
// ASCII.
inline uint16_t name_glyph(uint8_t c) { return c < 0x80 ? c : kHigh[c - 0x80]; }

// What a console shows for a byte the stub writes: the glyph, except for
// the controls that keep their meaning.
inline uint16_t console_glyph(uint8_t c) {
  if ((c >= 0x20 && c < 0x7F) || passes_to_terminal(c)) return c;
  if (c < 0x20) return kControls[c];
  if (c == 0x7F) return kDelete;
  return kHigh[c - 0x80];
}

// Writes the bytes a terminal gets for `c` into `out` (UTF-8 of its
// console glyph); returns their number (1 to 3).
inline unsigned terminal_bytes(uint8_t c, char out[3]) { return utf8_bytes(console_glyph(c), out); }

// Writes a byte of a file name as UTF-8 into `out`; returns the number of
// bytes (1 to 3).
inline unsigned name_utf8_bytes(uint8_t c, char out[3]) { return utf8_bytes(name_glyph(c), out); }

// Hands the UTF-8 bytes of a byte of a file name to `put`, one at a time.
template <class Put>
inline void put_name_utf8(uint8_t c, Put put) {
  char bytes[3];
  const unsigned n = name_utf8_bytes(c, bytes);
  for (unsigned i = 0; i < n; ++i) put(static_cast<uint8_t>(bytes[i]));
}

// The byte for a character typed or given on the command line; kNoByte for
// one the code page does not have.
constexpr uint8_t kNoByte = '?';
inline uint8_t byte_of(uint32_t c) {
  if (c < 0x80) return static_cast<uint8_t>(c);
  for (unsigned i = 0; i < 128; ++i)
    if (kHigh[i] == c) return static_cast<uint8_t>(0x80 + i);
  return kNoByte;
}

}  // namespace cp437
