// A program that stores records the way a station does at the end of each job, for the tests
// that need several writers at once, a server that goes away, or a full disk:
//   records_writer URL SPOOL COUNT TAG [DELAY_MS] [FILE_SIZE_LIMIT]
// stores COUNT records (IMEI TAG + the number) through a RecordKeeper, DELAY_MS apart, and prints
// "stored", "spooled" or "printed" and the id for each. With FILE_SIZE_LIMIT no file it writes
// may grow beyond that many bytes (a full disk).
#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/resource.h>

#include "records/records_keeper.hpp"
#include "tests/records/records_support.hpp"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: records_writer URL SPOOL COUNT TAG [DELAY_MS] [FILE_SIZE_LIMIT]\n");
    return 2;
  }
  const int count = std::atoi(argv[3]);
  const std::string tag = argv[4];
  const int delayMs = argc > 5 ? std::atoi(argv[5]) : 0;
  if (argc > 6) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    const rlim_t limit = std::strtoull(argv[6], nullptr, 10);
    const rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) return 3;
  }
  std::string error;
  auto keeper = wux::service::RecordKeeper::Create(argv[1], &error, argv[2]);
  if (!keeper) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  for (int i = 0; i < count; ++i) {
    wux::service::Record r =
        wux::test::FullRecord(tag + std::to_string(1000 + i), wux::service::NowMs());
    r.station = "writer-" + tag;
    const wux::service::StoreResult result = keeper->Store(r);
    const char* where = result.where == wux::service::StoreResult::Where::Stored    ? "stored"
                        : result.where == wux::service::StoreResult::Where::Spooled ? "spooled"
                                                                                    : "printed";
    std::printf("%s %s\n", where, r.id.c_str());
    std::fflush(stdout);
    if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  }
  return 0;
}
