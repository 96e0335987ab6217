// The stored entry's own limit: a plain loop that reads 64 KiB, writes it
// and runs the stub's CRC over it, until the end of the input.
//
//   copy_loop IN OUT
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "format/crc16.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: copy_loop IN OUT\n");
    return 2;
  }
  int in = open(argv[1], O_RDONLY);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) {
    std::perror("copy_loop");
    return 2;
  }
  static uint8_t buffer[65536];
  uint16_t crc = 0;
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0) return 1;
    if (n == 0) break;
    if (write(out, buffer, static_cast<size_t>(n)) != n) return 1;
    for (ssize_t at = 0; at < n;) {
      uint16_t step = static_cast<uint16_t>(n - at > 0xFFFF ? 0xFFFF : n - at);
      crc = crc16_update(crc, step, buffer + at);
      at += step;
    }
  }
  return close(out) == 0 ? 0 : 1;
}
