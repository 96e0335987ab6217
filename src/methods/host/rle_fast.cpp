// The host's fast loop of method 3.
//
// Entered from rle_expand when no marker is waiting for its count and no
// run is pending, while at least kRleFastInput bytes of input and
// kRleFastRoom bytes of room are left. It takes over the call's working
// variables (RleRegs, rle_fast.h): the positions in the input and the room
// and the byte a run repeats.
//
// It assumes:
//   - `src` holds `have` bytes and `dst` has `room` bytes (at most 64 KiB
//     each, as every decode step);
//   - no marker is pending and no run is pending at r->in, r->out;
//   - the bytes of the room past what it reports as written may be
//     overwritten: the decode loop takes only the bytes a step reports.
// It reads nothing at or past src + have and writes nothing at or past
// dst + room.
//
// The input is taken in windows of 64 bytes, and the positions of all the
// markers in a window are found at once (a 64-bit mask, one bit a byte);
// the markers are then taken from the mask one after the other, each with
// its count, the byte behind it (whatever it is, never a marker of its
// own). The plain bytes before a marker are copied whole, in 32-byte moves
// whose last bytes past the stretch are rewritten by what follows; a run is
// written with memset in 32-byte fills (a short one in one), again
// rewritten past its end. A row of 90h 00h pairs, the packed form of a run of 90h
// bytes, leaves the window for a loop of its own that takes eight pairs in
// one compare.
//
// Every write is checked against the room before it is made: a turn that
// does not fit leaves the bytes to the careful loop, which goes on byte by
// byte with no marker and no run pending; a long run whose marker and count
// are taken but whose bytes do not fit is handed back in r->run_count, for
// the careful loop's write_run. In every case r->in and r->out are the
// bytes taken and written, and r->last_byte the last plain byte, as the
// careful loop would have left them.
#include <cstdint>
#include <cstring>

#include "methods/rle.h"
#include "methods/rle_fast.h"

namespace {

constexpr unsigned kWindow = 64;

// The markers among the 64 bytes at p: bit i set when p[i] is 90h.
inline uint64_t marker_mask(const uint8_t* p) {
#if defined(__SSE2__)
  typedef char Group __attribute__((vector_size(16)));
  const Group markers = Group{} + static_cast<char>(kRunMarker);
  const auto bits = [&](unsigned g) {
    Group v;
    std::memcpy(&v, p + 16 * g, 16);
    return static_cast<uint64_t>(static_cast<uint16_t>(__builtin_ia32_pmovmskb128(v == markers))) << (16 * g);
  };
  return bits(0) | bits(1) | bits(2) | bits(3);
#else
  uint64_t m = 0;
  for (unsigned i = 0; i < kWindow; ++i) m |= static_cast<uint64_t>(p[i] == kRunMarker) << i;
  return m;
#endif
}

// Copies n bytes (at most 64) from `from` to `to`, writing up to 32 bytes
// past them when n is at most 32, and up to 64 in all otherwise.
inline void copy_stretch(const uint8_t* from, uint8_t* to, unsigned n) {
  std::memcpy(to, from, 32);
  if (n > 32) std::memcpy(to + 32, from + 32, 32);
}

// The number of whole 90h 00h pairs among the 16 bytes at p (0 to 8).
inline unsigned marker_pairs(const uint8_t* p) {
#if defined(__SSE2__)
  typedef char Group __attribute__((vector_size(16)));
  const char m = static_cast<char>(kRunMarker);
  const Group pairs = {m, 0, m, 0, m, 0, m, 0, m, 0, m, 0, m, 0, m, 0};
  Group v;
  std::memcpy(&v, p, 16);
  const unsigned same = static_cast<unsigned>(__builtin_ia32_pmovmskb128(v == pairs));
  return static_cast<unsigned>(__builtin_ctz(~same)) / 2;  // bit 16 of ~same is set
#else
  unsigned n = 0;
  while (n < 8 && p[2 * n] == kRunMarker && p[2 * n + 1] == 0) ++n;
  return n;
#endif
}

// A window's mask with the bits of the count bytes cleared, where a count
// is itself 90h (two marker bits side by side; rare, a run of 144 bytes):
// the markers are then taken one after the other, each making the byte
// behind it its count.
inline uint64_t without_counts(uint64_t m) {
  uint64_t markers = 0;
  while (m != 0) {
    const unsigned p = static_cast<unsigned>(__builtin_ctzll(m));
    markers |= uint64_t{1} << p;
    m &= ~(uint64_t{3} << p);
  }
  return markers;
}

}  // namespace

void rle_fast_expand(FarIn src, uint16_t have, FarOut dst, uint16_t room, RleRegs* r) {
  const uint8_t* in = src + r->in;  // the current window
  uint8_t* out = dst + r->out;
  // A window starts only where all it reads lies in the input: its 64
  // bytes, the count behind a marker in its last byte and the pair behind
  // that, and the 32-byte moves of its stretches (kRleFastInput, 96 bytes,
  // from its start).
  const uint8_t* const in_last = src + (have - kRleFastInput);
  uint8_t* const room_end = dst + room;
  uint8_t last = r->last_byte;
  uint16_t run = 0;
  unsigned at = 0;  // the next byte of the current window to take
  while (in <= in_last) {
    at = 0;
    if (room_end - out < kRleFastRoom) goto near_room_end;
    uint64_t m = marker_mask(in);
    if (m == 0) {
      // Plain bytes only (most windows of text).
      std::memcpy(out, in, kWindow);
      in += kWindow;
      out += kWindow;
      last = in[-1];
      continue;
    }
    if ((m & (m << 1)) != 0) m = without_counts(m);
    do {
      const unsigned p = static_cast<unsigned>(__builtin_ctzll(m));
      m &= m - 1;
      const unsigned n = p - at;  // plain bytes before the marker
      // Room for them and a short run's fill behind them.
      if (room_end - out < static_cast<long>(n) + 32) goto near_room_end;
      copy_stretch(in + at, out, n);
      out += n;
      if (n != 0) last = in[p - 1];
      const unsigned count = in[p + 1];
      at = p + 2;  // the marker and its count are taken
      if (count > 33) {
        // A long run: 32-byte fills (a library call, or the string store
        // the compiler makes of a fill of unknown length, costs more than
        // the at most eight fills), the last reaching past the run.
        const unsigned copies = count - 1;
        if (room_end - out < static_cast<long>(copies) + 32) {
          // More than the room holds: the careful loop writes what fits.
          in += at;
          run = static_cast<uint16_t>(copies);
          goto done;
        }
        for (unsigned i = 0; i < copies; i += 32) std::memset(out + i, last, 32);
        out += copies;
        continue;
      }
      // 90h 00h writes one 90h; 90h N up to 33 its N - 1 copies: one fill
      // of 32 either way, rewritten past its end by what follows.
      std::memset(out, count != 0 ? last : kRunMarker, 32);
      out += count != 0 ? count - 1 : 1;
      if (count == 0 && in[at] == kRunMarker && in[at + 1] == 0) {
        // A row of pairs: eight at a time while the input and the room
        // last, then back to the windows from where it ends.
        in += at;
        const uint8_t* const pairs_last = src + (have - 16);
        for (;;) {
          if (in > pairs_last || room_end - out < 8) goto done;
          const unsigned k = marker_pairs(in);
          std::memset(out, kRunMarker, 8);
          if (k == 8) {
            // The next group's place does not wait for this one's compare.
            in += 16;
            out += 8;
            continue;
          }
          in += 2 * k;
          out += k;
          break;
        }
        goto next_window;
      }
    } while (m != 0);
    if (at < kWindow) {
      // The plain bytes behind the window's last marker.
      const unsigned n = kWindow - at;
      if (room_end - out < static_cast<long>(n) + 32) goto near_room_end;
      copy_stretch(in + at, out, n);
      out += n;
      last = in[kWindow - 1];
      at = kWindow;
    }
    in += at;  // 64, or 65 when the window's last byte was a marker
  next_window:;
  }
  goto done;
near_room_end : {
  // What was taken of this window so far stays taken. The plain bytes up
  // to the next marker are copied as far as the room goes, exactly; the
  // careful loop takes what is left of the room.
  in += at;
  const long room_left = room_end - out;
  const long in_left = src + have - in;
  const size_t limit = static_cast<size_t>(room_left < in_left ? room_left : in_left);
  const void* marker = std::memchr(in, kRunMarker, limit);
  const size_t n = marker != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(marker) - in) : limit;
  if (n != 0) {
    std::memcpy(out, in, n);
    in += n;
    out += n;
    last = in[-1];
  }
}
done:
  r->in = static_cast<uint16_t>(in - src);
  r->out = static_cast<uint16_t>(out - dst);
  r->last_byte = last;
  r->run_count = run;
}
