// Pipe throughput: one writer thread, one reader thread, fixed chunk sizes.
//
// Ours is OPipeImpl with the reader using readBytes (all of a chunk) or
// readSomeBytes (up to a chunk). Baselines, with the same threads and chunks:
// the kernel's pipe(2) at its default size and at 1 MiB (F_SETPIPE_SZ), and a
// ceiling of two memcpy calls per chunk on one thread with hot buffers.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "bench/support.h"
#include "pipe/pipe.h"

namespace stmbench {
namespace {

using namespace stm;

constexpr int64_t kChunkSizes[] = {16, 256, 4 << 10, 64 << 10, 1 << 20};

// Bytes moved per iteration: at least 4 MiB and at least 16 chunks, so that
// the start and the end of an iteration weigh little.
int64_t bytesPerIteration(int64_t chunk) { return std::max<int64_t>(4 << 20, 16 * chunk); }

enum class ReadMode { kAll, kSome };

void fillPattern(BYTE* to, int64_t n) {
  for (int64_t i = 0; i < n; ++i) to[i] = static_cast<BYTE>(i * 7 + 3);
}

void stmPipe(benchmark::State& state, ReadMode mode) {
  const auto chunk = static_cast<INT32>(state.range(0));
  const int64_t total = bytesPerIteration(chunk);
  XInterfaceRef object = OPipeImpl_CreateInstance(XMultiServiceFactoryRef());
  XInputStreamRef in(object, kQuery);
  XOutputStreamRef out(object, kQuery);
  Sequence<BYTE> block(chunk);
  fillPattern(block.getArray(), chunk);
  Sequence<BYTE> data;
  Worker writer;
  for (auto _ : state) {
    writer.start([&] {
      for (int64_t sent = 0; sent < total; sent += chunk) out->writeBytes(block);
    });
    int64_t got = 0;
    if (mode == ReadMode::kAll) {
      while (got < total) got += in->readBytes(data, chunk);
    } else {
      while (got < total) got += in->readSomeBytes(data, chunk);
    }
    writer.wait();
  }
  if (mode == ReadMode::kAll && !(data == block)) state.SkipWithError("the pipe delivered other bytes");
  setBytes(state, state.iterations() * total);
}

void writeAll(int fd, const char* from, int64_t n) {
  while (n > 0) {
    ssize_t done = ::write(fd, from, static_cast<size_t>(n));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) std::abort();
    from += done;
    n -= done;
  }
}

int64_t readSome(int fd, char* to, int64_t n) {
  for (;;) {
    ssize_t done = ::read(fd, to, static_cast<size_t>(n));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) std::abort();
    return done;
  }
}

void osPipe(benchmark::State& state, ReadMode mode, int pipeSize) {
  const int64_t chunk = state.range(0);
  const int64_t total = bytesPerIteration(chunk);
  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("pipe(2) failed");
    return;
  }
  if (pipeSize > 0 && ::fcntl(fds[1], F_SETPIPE_SZ, pipeSize) < pipeSize) {
    state.SkipWithError("F_SETPIPE_SZ refused");
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  std::vector<char> block(static_cast<size_t>(chunk));
  fillPattern(reinterpret_cast<BYTE*>(block.data()), chunk);
  std::vector<char> data(static_cast<size_t>(chunk));
  {
    Worker writer;
    for (auto _ : state) {
      writer.start([&] {
        for (int64_t sent = 0; sent < total; sent += chunk) writeAll(fds[1], block.data(), chunk);
      });
      int64_t got = 0;
      if (mode == ReadMode::kAll) {
        while (got < total) {
          // A full read, as readBytes gives: loop until the chunk is whole.
          int64_t inChunk = 0;
          while (inChunk < chunk) inChunk += readSome(fds[0], data.data() + inChunk, chunk - inChunk);
          got += inChunk;
        }
      } else {
        while (got < total) got += readSome(fds[0], data.data(), chunk);
      }
      writer.wait();
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  setBytes(state, state.iterations() * total);
}

// The ceiling: what two copies of each chunk cost with nothing else.
void twoCopies(benchmark::State& state) {
  const int64_t chunk = state.range(0);
  const int64_t total = bytesPerIteration(chunk);
  std::vector<char> from(static_cast<size_t>(chunk)), middle(static_cast<size_t>(chunk)),
      to(static_cast<size_t>(chunk));
  fillPattern(reinterpret_cast<BYTE*>(from.data()), chunk);
  for (auto _ : state) {
    for (int64_t sent = 0; sent < total; sent += chunk) {
      std::memcpy(middle.data(), from.data(), static_cast<size_t>(chunk));
      benchmark::ClobberMemory();
      std::memcpy(to.data(), middle.data(), static_cast<size_t>(chunk));
      benchmark::ClobberMemory();
    }
  }
  setBytes(state, state.iterations() * total);
}

void chunks(benchmark::internal::Benchmark* b) {
  for (int64_t c : kChunkSizes) b->Arg(c);
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("Pipe/readBytes/stm", stmPipe, ReadMode::kAll)->Apply(chunks);
  benchmark::RegisterBenchmark("Pipe/readBytes/pipe2", osPipe, ReadMode::kAll, 0)->Apply(chunks);
  benchmark::RegisterBenchmark("Pipe/readBytes/pipe2_1MiB", osPipe, ReadMode::kAll, 1 << 20)->Apply(chunks);
  benchmark::RegisterBenchmark("Pipe/readSomeBytes/stm", stmPipe, ReadMode::kSome)->Apply(chunks);
  benchmark::RegisterBenchmark("Pipe/readSomeBytes/pipe2", osPipe, ReadMode::kSome, 0)->Apply(chunks);
  benchmark::RegisterBenchmark("Pipe/readSomeBytes/pipe2_1MiB", osPipe, ReadMode::kSome, 1 << 20)->Apply(chunks);
  benchmark::RegisterBenchmark("Pipe/memcpy2", twoCopies)->Apply(chunks);
  for (const char* mode : {"readBytes", "readSomeBytes"}) {
    std::string ours = std::string("Pipe/") + mode + "/stm";
    compare(ours, std::string("Pipe/") + mode + "/pipe2");
    compare(ours, std::string("Pipe/") + mode + "/pipe2_1MiB");
    compare(ours, "Pipe/memcpy2");
  }
  return true;
}();

}  // namespace
}  // namespace stmbench
