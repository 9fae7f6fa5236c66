// Building log lines: the formatted form with a path argument, the line layout with its
// quoting, and the timestamp.
#include <benchmark/benchmark.h>

#include "log_line.h"

namespace {

using ht::updater::Level;

void BM_LogLine_CopyError(benchmark::State& state) {
  const std::string path = "C:\\Program Files\\Varnholt\\Manager/update/unzip\\plugins\\net\\f0123.dll";
  for (auto _ : state) {
    std::string message = ht::updater::formatMessage("复制文件出错:%s", {path});
    // The stamp is a constant, so the cost of formatting a time stays out of this figure;
    // BM_LogLine_Timestamp measures it alone.
    std::string line = ht::updater::buildLogLine("2024-03-18T14:05:09+08:00", Level::Error, message);
    benchmark::DoNotOptimize(line);
  }
}

void BM_LogLine_BareMessage(benchmark::State& state) {
  for (auto _ : state) {
    // No formatMessage call and no path, which leaves the layout of a short plain message.
    std::string line = ht::updater::buildLogLine("2024-03-18T14:05:09+08:00", Level::Info, "Success");
    benchmark::DoNotOptimize(line);
  }
}

void BM_LogLine_Timestamp(benchmark::State& state) {
  int64_t t = 1710741909;
  for (auto _ : state) {
    // The time moves on by a second per round, so every call formats a new value. The offset of
    // 28800 s is +08:00, and the first result reads 14:05:09, as in the fixed stamps above.
    std::string stamp = ht::updater::formatTimestamp(t++, 8 * 3600);
    benchmark::DoNotOptimize(stamp);
  }
}

BENCHMARK(BM_LogLine_CopyError);
BENCHMARK(BM_LogLine_BareMessage);
BENCHMARK(BM_LogLine_Timestamp);

}  // namespace
