// The floor for the firmware upload: the same packages over the same kind of pseudo-terminal,
// with nothing but system calls in between. Opens the port, waits for the device's
// identification, then sends every block and waits for its acknowledgement.
//
//   wux_floor PORT IMAGE TRAILER_HEX_FILE
//
// Prints "floor_upload_s <seconds>" for the blocks alone.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The monotonic clock does not jump when the system time is set, so the difference of two readings
// is a true duration.
double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Reads until `want` bytes are in `buf` or `ms` pass without a byte.
bool ReadAtLeast(int fd, Bytes& buf, std::size_t want, int ms) {
  std::uint8_t chunk[1100];
  // A buffer that already holds enough returns without polling. One read may deliver more than was
  // asked for, so `buf` can end up longer than `want`.
  while (buf.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // The time limit starts afresh on each pass: it bounds the silence between reads, not the
    // whole wait.
    if (poll(&p, 1, ms) <= 0) return false;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.insert(buf.end(), chunk, chunk + n);
  }
  return true;
}

void Put16(Bytes& p, unsigned v) {
  // High byte first, so 0x5A17 goes out as 5A 17.
  p.push_back(static_cast<std::uint8_t>(v >> 8));
  p.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT IMAGE TRAILER_HEX_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream imageFile(argv[2], std::ios::binary);
  const Bytes image((std::istreambuf_iterator<char>(imageFile)), std::istreambuf_iterator<char>());
  std::ifstream trailerFile(argv[3]);
  Bytes trailer;
  // Reads hex numbers separated by white space until the end of the file or the first word that is
  // not one.
  for (unsigned v; trailerFile >> std::hex >> v;) trailer.push_back(static_cast<std::uint8_t>(v));
  if (image.empty() || trailer.size() != 5) {
    std::fprintf(stderr, "floor: cannot read the image or its trailer\n");
    return 2;
  }

  // O_NOCTTY keeps the port from becoming this process's controlling terminal.
  const int fd = open(argv[1], O_RDWR | O_NOCTTY);
  if (fd < 0) {
    std::perror(argv[1]);
    return 2;
  }
  termios tio{};
  tcgetattr(fd, &tio);
  // Raw mode turns off echo, line buffering and the translation of line ends, any of which would
  // alter or hold back binary packages.
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);

  Bytes in;
  if (!ReadAtLeast(fd, in, 56, 5000)) {
    std::fprintf(stderr, "floor: no identification\n");
    return 1;
  }

  constexpr unsigned kBlock = 48;
  // Rounds up to whole blocks and adds one for the trailer: 100 bytes make (100 + 47) / 48 = 3
  // data blocks, so `total` is 4.
  const unsigned total = static_cast<unsigned>((image.size() + kBlock - 1) / kBlock + 1);
  const unsigned token = 0x5A17;
  const double start = Now();
  Bytes pkg;
  // The longest package is 11 bytes of header, 48 of data and 3 of checksum, 62 in all, so the
  // buffer does not grow inside the timed loop.
  pkg.reserve(70);
  for (unsigned b = 1; b <= total; ++b) {
    // The two zeros hold the place of the length, which is filled in once the data has been added.
    pkg = {0xBC, 0x21, 0x01, 0, 0};
    Put16(pkg, token);
    Put16(pkg, b);
    Put16(pkg, total);
    if (b == total) {
      pkg.insert(pkg.end(), trailer.begin(), trailer.end());
    } else {
      const std::size_t at = static_cast<std::size_t>(b - 1) * kBlock;
      // The last data block may be short: for 100 bytes, block 3 starts at 96 and carries 4.
      const std::size_t n = std::min<std::size_t>(kBlock, image.size() - at);
      pkg.insert(pkg.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                 image.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    // The length counts what follows the first five bytes: 6 + 48 = 54 for a full block and 6 + 5
    // = 11 for the trailer. It must be written before the sum, which covers it too.
    const std::size_t n = pkg.size() - 5;
    pkg[3] = static_cast<std::uint8_t>(n >> 8);
    pkg[4] = static_cast<std::uint8_t>(n);
    std::uint32_t sum = 0;
    for (std::uint8_t v : pkg) sum += v;
    pkg.push_back(static_cast<std::uint8_t>(sum >> 16));
    pkg.push_back(static_cast<std::uint8_t>(sum >> 8));
    pkg.push_back(static_cast<std::uint8_t>(sum));
    if (write(fd, pkg.data(), pkg.size()) != static_cast<ssize_t>(pkg.size())) {
      std::perror("write");
      return 1;
    }
    // The acknowledgement: BC, address, 2, length, block number, ..., checksum.
    in.clear();
    // Eight bytes are the five of the header and the three of the checksum, enough to hold the
    // length at indexes 3 and 4.
    if (!ReadAtLeast(fd, in, 8, 2000)) {
      std::fprintf(stderr, "floor: no acknowledgement for block %u\n", b);
      return 1;
    }
    // With a length of 2 the whole answer is 10 bytes. It must all be in before the next block
    // goes out, or its tail would be taken for the start of the next acknowledgement.
    const std::size_t len = 8 + ((std::size_t{in[3]} << 8) | in[4]);
    if (!ReadAtLeast(fd, in, len, 2000) || in[2] != 2 || ((unsigned{in[5]} << 8) | in[6]) != b) {
      std::fprintf(stderr, "floor: block %u not acknowledged\n", b);
      return 1;
    }
  }
  const double elapsed = Now() - start;
  close(fd);
  std::printf("floor_blocks %u\nfloor_upload_s %.4f\n", total, elapsed);
  return 0;
}
