// stm_bench: runs every benchmark and, at the end, prints to stderr a table of
// each case beside its baseline with their ratio, and a table of the
// efficiency of each case that ran on several thread counts (marked where the
// process may use fewer cpus than the case ran threads).
//
// The display reporter is the console or the JSON reporter, as
// --benchmark_format asks (console by default), wrapped so that it also
// collects the runs for the table; --benchmark_out works as usual.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/support.h"

namespace stmbench {

std::vector<Comparison>& comparisons() {
  static std::vector<Comparison> table;
  return table;
}

namespace {

using Run = benchmark::BenchmarkReporter::Run;

// The run that stands for one benchmark: its median over repetitions when
// there are repetitions, else its only run.
struct Collected {
  Run run;
  int rank = 0;  // 3 median, 2 mean, 1 single run
};

class RatioReporter : public benchmark::BenchmarkReporter {
 public:
  explicit RatioReporter(std::unique_ptr<benchmark::BenchmarkReporter> inner) : inner_(std::move(inner)) {}

  bool ReportContext(const Context& context) override {
    inner_->SetOutputStream(&GetOutputStream());
    inner_->SetErrorStream(&GetErrorStream());
    return inner_->ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      int rank = 1;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median")
          rank = 3;
        else if (run.aggregate_name == "mean")
          rank = 2;
        else
          continue;
      }
      Collected& slot = run.run_name.threads.empty()
                            ? slotFor(run.run_name.function_name, run.run_name.args)
                            : threaded_[{run.run_name.function_name, run.run_name.args}][run.threads];
      if (rank >= slot.rank) slot = Collected{run, rank};
    }
    inner_->ReportRuns(runs);
  }

  void Finalize() override {
    inner_->Finalize();
    printTable();
    printEfficiencies();
  }

 private:
  static double seconds(const Run& run) {
    return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
  }
  static const benchmark::Counter* counter(const Run& run, const char* name) {
    auto found = run.counters.find(name);
    return found == run.counters.end() ? nullptr : &found->second;
  }

  // The run's main figure in its natural unit, and its speed (work per
  // second, larger is faster) for the ratio.
  static std::string figure(const Run& run, double& speed) {
    char text[64];
    if (const benchmark::Counter* bytes = counter(run, "bytes_per_second")) {
      speed = bytes->value;
      std::snprintf(text, sizeof text, "%.3f GB/s = %.2f ns/B", bytes->value / 1e9, 1e9 / bytes->value);
    } else if (const benchmark::Counter* items = counter(run, "items_per_second")) {
      speed = items->value;
      std::snprintf(text, sizeof text, "%.2f ns/item", 1e9 / items->value);
    } else {
      speed = 1.0 / seconds(run);
      std::snprintf(text, sizeof text, "%.3f us/iter", seconds(run) * 1e6);
    }
    return text;
  }

  // The plain (non-rate) counters of a run, "name=value" each.
  static std::string notes(const Run& run) {
    std::string out;
    for (const auto& [name, c] : run.counters) {
      if ((c.flags & benchmark::Counter::kIsRate) != 0) continue;
      char text[96];
      std::snprintf(text, sizeof text, "%s%s=%.4g", out.empty() ? "" : " ", name.c_str(), c.value);
      out += text;
    }
    return out;
  }

  void printTable() {
    std::FILE* err = stderr;
    bool header = false;
    for (const Comparison& c : comparisons()) {
      auto ours = runs_.find(c.ours);
      auto base = runs_.find(c.baseline);
      if (ours == runs_.end() || base == runs_.end()) continue;
      for (const auto& [args, mine] : ours->second) {
        const std::string& wanted = c.baselineArgs.empty() ? args : c.baselineArgs;
        // A case against itself (the flatness rows at their own base size)
        // is no comparison: a row needs a baseline that is another run.
        if (c.ours == c.baseline && args == wanted) continue;
        auto other = std::find_if(base->second.begin(), base->second.end(),
                                  [&](const auto& entry) { return entry.first == wanted; });
        if (other == base->second.end()) continue;
        if (!header) {
          std::fprintf(err, "\n%-26s %-8s %26s   %-30s %26s %9s  %s\n", "case", "arg", "ours", "baseline", "baseline",
                       "ours/base", "ours: counters");
          header = true;
        }
        double ourSpeed = 0, baseSpeed = 0;
        std::string ourFigure = figure(mine.run, ourSpeed);
        std::string baseFigure = figure(other->second.run, baseSpeed);
        // Time per unit of work, ours over the baseline's.
        std::fprintf(err, "%-26s %-8s %26s   %-30s %26s %9.3g  %s\n", c.ours.c_str(), args.c_str(), ourFigure.c_str(),
                     (c.baseline + (c.baselineArgs.empty() ? "" : "/" + c.baselineArgs)).c_str(), baseFigure.c_str(),
                     baseSpeed / ourSpeed, notes(mine.run).c_str());
      }
    }
    if (header) {
      std::fprintf(err, "(ratio: our time per unit of work over the baseline's; below 1 means ours is faster)\n");
    }
  }

  // Throughput of one thread: the per_thread counter when the benchmark
  // reports it, else its items per second shared out over its threads.
  static double perThread(const Run& run) {
    if (const benchmark::Counter* c = counter(run, "per_thread")) return c->value;
    if (const benchmark::Counter* c = counter(run, "items_per_second"))
      return c->value / static_cast<double>(run.threads);
    return 0;
  }

  // The cpus this process may run on (taskset, cgroups), which may be fewer
  // than the machine has.
  static int usableCpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return CPU_COUNT(&cpus);
  }

  // For each benchmark that ran on one thread and on more: per-thread
  // throughput at T threads over that at one thread (1: perfect scaling).
  // A thread count above the usable cpus is marked: there the threads take
  // turns on the cpus, and the figure says so rather than how the case scales.
  void printEfficiencies() {
    const int cpus = usableCpus();
    bool header = false;
    bool crowded = false;
    for (const auto& [name, byThreads] : threaded_) {
      auto one = byThreads.find(1);
      if (one == byThreads.end() || byThreads.size() < 2 || perThread(one->second.run) <= 0) continue;
      if (!header) {
        std::fprintf(stderr, "\n%-34s %16s  %s\n", "case", "1 thread", "efficiency at T threads");
        header = true;
      }
      const double base = perThread(one->second.run);
      std::string line;
      for (const auto& [threads, c] : byThreads) {
        if (threads == 1) continue;
        char text[32];
        std::snprintf(text, sizeof text, "  T=%lld %.2f%s", static_cast<long long>(threads), perThread(c.run) / base,
                      threads > cpus ? "*" : "");
        line += text;
        crowded = crowded || threads > cpus;
      }
      const std::string label = name.first + (name.second.empty() ? "" : "/" + name.second);
      std::fprintf(stderr, "%-34s %11.4g /s %s\n", label.c_str(), base, line.c_str());
    }
    if (crowded) {
      std::fprintf(stderr,
                   "* more threads than the %d cpus this process may use: they take turns, so the figure is not "
                   "how the case scales\n",
                   cpus);
    }
  }

  // The runs of one benchmark by their arguments, in the order they ran.
  using ByArguments = std::vector<std::pair<std::string, Collected>>;

  Collected& slotFor(const std::string& name, const std::string& args) {
    ByArguments& list = runs_[name];
    for (auto& entry : list) {
      if (entry.first == args) return entry.second;
    }
    return list.emplace_back(args, Collected{}).second;
  }

  std::unique_ptr<benchmark::BenchmarkReporter> inner_;
  std::map<std::string, ByArguments> runs_;
  // The runs of benchmarks with a thread count, by name and arguments, then
  // by their number of threads.
  std::map<std::pair<std::string, std::string>, std::map<int64_t, Collected>> threaded_;
};

std::unique_ptr<benchmark::BenchmarkReporter> displayReporter(int argc, char** argv) {
  std::string format = "console";
  bool color = isatty(STDOUT_FILENO) != 0;
  for (int i = 1; i < argc; ++i) {
    constexpr const char* kFormat = "--benchmark_format=";
    constexpr const char* kColor = "--benchmark_color=";
    if (std::strncmp(argv[i], kFormat, std::strlen(kFormat)) == 0) format = argv[i] + std::strlen(kFormat);
    if (std::strncmp(argv[i], kColor, std::strlen(kColor)) == 0) {
      std::string v = argv[i] + std::strlen(kColor);
      color = v == "true" || v == "yes" || v == "1" || (v == "auto" && isatty(STDOUT_FILENO) != 0);
    }
  }
  if (format == "json") return std::make_unique<benchmark::JSONReporter>();
  return std::make_unique<benchmark::ConsoleReporter>(color ? benchmark::ConsoleReporter::OO_Color
                                                            : benchmark::ConsoleReporter::OO_None);
}

}  // namespace
}  // namespace stmbench

int main(int argc, char** argv) {
  auto inner = stmbench::displayReporter(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  stmbench::RatioReporter reporter(std::move(inner));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
