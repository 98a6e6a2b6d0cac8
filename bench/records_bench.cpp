// The service records' benchmark program (bench/records.sh drives it):
//   wux_records_bench store URL N   stores N records one by one as jobs do (RecordKeeper::Store)
//                                   and prints the best, median and worst time of one, in ms;
//   wux_records_bench fill URL N    fills the store with N records over the last year, as a busy
//                                   shop would have them, and prints one IMEI it holds.
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "devicedata/settings_image.hpp"
#include "records/record.hpp"
#include "records/records.hpp"
#include "records/records_keeper.hpp"

namespace {

using namespace wux::service;

// A record as a station's settings write with a firmware upload leaves it.
Record Sample(std::mt19937_64& random, std::int64_t startMs) {
  Record r = NewRecord("wuxctl");
  r.startMs = startMs;
  r.endMs = startMs + 12000;
  r.station = "bench-" + std::to_string(random() % 8);
  r.port = "/dev/ttyACM" + std::to_string(random() % 10);
  r.identified = true;
  r.identityWords = {0x00010005, 0x4B3A2918, 0x000007E8};
  r.imei = std::to_string(356938035000000ULL + random() % 200000);
  r.label = "WUX - TRK-5";
  r.versionBefore = random() % 3 ? "5.2.0.17" : "5.1.0.3";
  r.versionAfter = "5.3.0.1";
  r.settingsBase = 0x81000;
  r.asked = "station: flash, write, verify";
  r.steps = {"identify", "read", "flash", "find again", "write", "verify"};
  const unsigned roll = static_cast<unsigned>(random() % 100);
  r.outcome = roll < 90   ? RecordOutcome::Ok
              : roll < 97 ? RecordOutcome::Failed
                          : RecordOutcome::Interrupted;
  if (r.outcome != RecordOutcome::Ok) r.reason = "the device gave no answer";
  r.image = RecordImage{5, 114616, std::string(64, 'c')};
  wux::SectorImage before{};
  wux::SectorImage written{};
  const std::string ssid = "Shop-" + std::to_string(random() % 50);
  before[wux::NetworkSlot::Offset(0)] = 1;
  std::copy(ssid.begin(), ssid.end(), before.begin() + wux::NetworkSlot::Offset(0) + 1);
  written = before;
  written[wux::NetworkSlot::Offset(1)] = 1;
  SetSectors(r, before, &written);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: wux_records_bench store|fill URL N\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string url = argv[2];
  const long n = std::atol(argv[3]);
  std::mt19937_64 random(16);
  const std::int64_t now = NowMs();
  std::string error;
  if (mode == "store") {
    auto keeper = RecordKeeper::Create(url, &error);
    if (!keeper) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    keeper->Store(Sample(random, now));  // connects and makes the schema
    std::vector<double> ms;
    for (long i = 0; i < n; ++i) {
      const Record r = Sample(random, now + i);
      const auto t0 = std::chrono::steady_clock::now();
      const StoreResult result = keeper->Store(r);
      const auto t1 = std::chrono::steady_clock::now();
      if (result.where != StoreResult::Where::Stored) {
        std::fprintf(stderr, "%s\n", result.message.c_str());
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f %.3f %.3f\n", ms.front(), ms[ms.size() / 2], ms.back());
    return 0;
  }
  if (mode == "fill") {
    auto store = MakeRecordStore(ParseRecordsUrl(url).location);
    const std::int64_t year = 365LL * 86400000;
    std::vector<Record> batch;
    std::string imei;
    for (long i = 0; i < n; ++i) {
      // Evenly over the last year, the newest now.
      batch.push_back(Sample(random, now - year + year * i / n));
      if (i == n / 2) imei = batch.back().imei;
      if (batch.size() == 20000 || i + 1 == n) {
        int added = 0;
        if (!store->Insert(batch, &added, &error)) {
          std::fprintf(stderr, "%s\n", error.c_str());
          return 1;
        }
        batch.clear();
      }
    }
    std::printf("%s\n", imei.c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: wux_records_bench store|fill URL N\n");
  return 2;
}
