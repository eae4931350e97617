// Concurrency stress of the pipe, alone and behind a markable output stream or
// in front of a markable input stream: one or several writers, one or several
// readers, random chunk sizes and random close moments.
//
// The byte stream is a run of 32-bit big-endian counters 0, 1, 2, ... Readers
// of the multi-reader tests only ask for whole counters, so every read starts
// at a counter boundary and tells by its first counter where it lies. Checked:
// each read is a run of consecutive counters; each reader's reads come in
// increasing order; no counter reaches two readers; the union of all reads is
// exactly the prefix written when the input side stays open, and a subset of
// it otherwise; every reader is released by the close that ends it (the test
// joins every thread, so a reader that blocks for ever hangs the test and
// fails it by the test time-out); a close only ever shows up as the documented
// result (a short read or 0 after closeOutput, NotConnectedException after
// closeInput). Run under ThreadSanitizer (the tsan preset) the same tests
// check that the locking is free of races.
//
// Every loop is bounded by counts, never by time; the seeds are fixed, only
// the schedule varies from run to run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "markable/markable_input.h"
#include "markable/markable_output.h"
#include "pipe/pipe.h"

namespace stm {
namespace {

constexpr int kRounds = 16;

// Now and then a thread gives up its turn, so that readers also find the pipe
// empty and block, not only a queue the writer has already filled.
void perturb(std::mt19937& random) {
  if (random() % 4 == 0) std::this_thread::yield();
}

BYTE streamByte(size_t offset) {
  return static_cast<BYTE>(static_cast<uint32_t>(offset / 4) >> (8 * (3 - offset % 4)));
}

Sequence<BYTE> streamBytes(size_t from, size_t count) {
  Sequence<BYTE> s(static_cast<INT32>(count));
  BYTE* out = s.getArray();
  for (size_t i = 0; i < count; ++i) out[i] = streamByte(from + i);
  return s;
}

// A thread that writes the first `total` bytes of the stream to `out` in
// chunks of 1 to 200 bytes drawn from `seed`, then closes it.
std::thread writeStreamThenClose(const XOutputStreamRef& out, size_t total, uint32_t seed) {
  return std::thread([out, total, seed] {
    std::mt19937 r(seed * 7);
    for (size_t offset = 0; offset < total;) {
      const size_t n = std::min(total - offset, std::uniform_int_distribution<size_t>(1, 200)(r));
      out->writeBytes(streamBytes(offset, n));
      offset += n;
    }
    out->closeOutput();
  });
}

uint32_t counterAt(const BYTE* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct Pipe {
  XInterfaceRef object = OPipeImpl_CreateInstance(XMultiServiceFactoryRef());
  XInputStreamRef in{object, kQuery};
  XOutputStreamRef out{object, kQuery};
};

// A run of consecutive counters that one read delivered.
struct Segment {
  uint32_t first;
  uint32_t count;
};

// What one reader saw, checked on its own thread and kept for the checks on
// the union after the join.
struct ReaderLog {
  std::vector<Segment> segments;
  std::vector<std::string> faults;  // broken properties, reported after the join
  bool sawInputClosed = false;
  bool sawEnd = false;
};

// Reads whole counters until the end of the data or until the input side is
// closed. The reader with `closeAfter` set closes the input side itself after
// that many reads.
void readCounters(XInputStream& in, uint32_t seed, std::optional<int> closeAfter, std::atomic<bool>& inputClosing,
                  ReaderLog& log) {
  std::mt19937 random(seed);
  Sequence<BYTE> data;
  for (int reads = 0;; ++reads) {
    if (closeAfter && reads == *closeAfter) {
      inputClosing = true;
      in.closeInput();
    }
    const INT32 want = 4 * std::uniform_int_distribution<INT32>(1, 48)(random);
    perturb(random);
    INT32 got;
    try {
      if (random() % 8 == 0) (void)in.available();
      got = in.readBytes(data, want);
    } catch (const NotConnectedException&) {
      if (!inputClosing) log.faults.push_back("NotConnectedException before closeInput");
      log.sawInputClosed = true;
      return;
    }
    if (got == 0) {
      log.sawEnd = true;
      return;
    }
    if (got < 0 || got > want || got % 4 != 0 || data.getLen() != got) {
      log.faults.push_back("read of " + std::to_string(want) + " returned " + std::to_string(got));
      return;
    }
    const BYTE* p = data.getConstArray();
    const uint32_t first = counterAt(p);
    for (INT32 i = 1; i < got / 4; ++i) {
      if (counterAt(p + 4 * i) != first + static_cast<uint32_t>(i)) {
        log.faults.push_back("counters not consecutive inside one read");
        return;
      }
    }
    if (!log.segments.empty() && log.segments.back().first + log.segments.back().count > first) {
      log.faults.push_back("a reader's reads out of order");
    }
    log.segments.push_back({first, static_cast<uint32_t>(got / 4)});
  }
}

// Checks the reads of all readers together: disjoint, inside the counters
// written, and all of them when `complete`.
void checkUnion(const std::vector<ReaderLog>& logs, uint32_t countersWritten, bool complete) {
  std::vector<Segment> all;
  for (const ReaderLog& log : logs) {
    for (const std::string& fault : log.faults) ADD_FAILURE() << fault;
    all.insert(all.end(), log.segments.begin(), log.segments.end());
  }
  std::sort(all.begin(), all.end(), [](const Segment& a, const Segment& b) { return a.first < b.first; });
  uint32_t next = 0;
  for (const Segment& s : all) {
    ASSERT_GE(s.first, next) << "a counter reached two readers";
    if (complete) {
      ASSERT_EQ(s.first, next) << "counters lost between reads";
    }
    next = s.first + s.count;
  }
  EXPECT_LE(next, countersWritten) << "readers got counters that were never written";
  if (complete) {
    EXPECT_EQ(next, countersWritten);
  }
}

struct WriterLog {
  // Bytes handed to the stream so far, counting the step under way: no reader
  // can get more.
  size_t bytesOffered = 0;
  bool sawInputClosed = false;
  bool faultBeforeClose = false;
};

// Writes counters in random chunks (ending on a counter boundary) to `out`.
// Stops early at NotConnectedException, which may come only after the input
// side started to close. `withMarks`: `out` is a markable output stream, and
// the writer also holds marks, writes placeholders, jumps back to patch them
// with the real bytes and jumps forward again, as a record writer does.
void writeCounters(XOutputStream& out, XMarkableStream* marks, uint32_t seed, size_t totalBytes,
                   const std::atomic<bool>& inputClosing, WriterLog& log) {
  std::mt19937 random(seed);
  auto chunk = [&] { return std::uniform_int_distribution<size_t>(1, 300)(random); };
  try {
    size_t offset = 0;
    INT32 heldMark = -1;  // a mark kept across plain writes, -1 for none
    while (offset < totalBytes) {
      const size_t n = std::min(chunk(), totalBytes - offset);
      log.bytesOffered = offset + n;
      perturb(random);
      if (marks == nullptr || random() % 3 != 0) {
        out.writeBytes(streamBytes(offset, n));
        offset += n;
      } else {
        // A patched block: placeholders, maybe a second mark inside, then the
        // real bytes over the placeholders.
        const INT32 mark = marks->createMark();
        std::optional<INT32> inner;
        for (size_t done = 0; done < n;) {
          const size_t piece = std::min(n - done, std::uniform_int_distribution<size_t>(1, 40)(random));
          out.writeBytes(Sequence<BYTE>(static_cast<INT32>(piece)));
          done += piece;
          if (!inner && random() % 4 == 0) inner = marks->createMark();
        }
        marks->jumpToMark(mark);
        for (size_t done = 0; done < n;) {
          const size_t piece = std::min(n - done, std::uniform_int_distribution<size_t>(1, 40)(random));
          out.writeBytes(streamBytes(offset + done, piece));
          done += piece;
        }
        marks->jumpToFurthest();
        // The two marks go in either order.
        const bool innerFirst = random() % 2 == 0;
        if (inner && innerFirst) marks->deleteMark(*inner);
        marks->deleteMark(mark);
        if (inner && !innerFirst) marks->deleteMark(*inner);
        offset += n;
      }
      if (marks != nullptr && random() % 16 == 0) {
        if (heldMark >= 0) {
          marks->deleteMark(heldMark);
          heldMark = -1;
        } else {
          heldMark = marks->createMark();
        }
      }
    }
    out.closeOutput();
  } catch (const NotConnectedException&) {
    log.sawInputClosed = true;
    if (!inputClosing) log.faultBeforeClose = true;
  }
}

// One round: a writer, `readers` readers, maybe a reader that closes the input.
void runRound(uint32_t seed, int readers, bool closeInput, bool throughMarkable) {
  Pipe pipe;
  XOutputStreamRef writeTo = pipe.out;
  XMarkableStreamRef marks;
  XInterfaceRef markable;
  if (throughMarkable) {
    markable = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
    XActiveDataSourceRef(markable, kQuery)->setOutputStream(pipe.out);
    writeTo = XOutputStreamRef(markable, kQuery);
    marks = XMarkableStreamRef(markable, kQuery);
  }
  std::mt19937 random(seed);
  const size_t totalBytes = 4 * std::uniform_int_distribution<size_t>(0, 12000)(random);
  std::atomic<bool> inputClosing{false};
  std::vector<ReaderLog> logs(static_cast<size_t>(readers));
  WriterLog writerLog;
  {
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
      std::optional<int> closeAfter;
      if (closeInput && r == 0) closeAfter = std::uniform_int_distribution<int>(0, 200)(random);
      threads.emplace_back(readCounters, std::ref(*pipe.in), seed * 31 + static_cast<uint32_t>(r), closeAfter,
                           std::ref(inputClosing), std::ref(logs[static_cast<size_t>(r)]));
    }
    threads.emplace_back(writeCounters, std::ref(*writeTo), marks.get(), seed * 17, totalBytes, std::cref(inputClosing),
                         std::ref(writerLog));
    for (std::thread& t : threads) t.join();
  }
  if (markable.is()) {
    // A writer stopped by closeInput never closed its markable stream, which
    // is still linked to the pipe both ways; cleared, the links let both go.
    XActiveDataSourceRef(markable, kQuery)->setOutputStream(XOutputStreamRef());
    pipe.out->closeOutput();
  }
  SCOPED_TRACE("seed " + std::to_string(seed));
  EXPECT_FALSE(writerLog.faultBeforeClose) << "write refused while both sides were open";
  const bool inputWasClosed = inputClosing.load();
  if (!inputWasClosed) {
    EXPECT_EQ(writerLog.bytesOffered, totalBytes);
    EXPECT_FALSE(writerLog.sawInputClosed);
    for (const ReaderLog& log : logs) EXPECT_TRUE(log.sawEnd) << "a reader ended without reaching the end";
  }
  checkUnion(logs, static_cast<uint32_t>(writerLog.bytesOffered / 4), !inputWasClosed);
}

TEST(PipeStress, SeveralReadersGetEveryByteOnceAndInOrder) {
  for (uint32_t seed = 1; seed <= kRounds; ++seed) runRound(seed, 3, false, false);
}

TEST(PipeStress, CloseInputReleasesEveryReaderAndStopsTheWriter) {
  for (uint32_t seed = 101; seed <= 100 + kRounds; ++seed) runRound(seed, 3, true, false);
}

TEST(PipeStress, MarkableWriterWithMarksKeepsEveryByteInOrder) {
  for (uint32_t seed = 201; seed <= 200 + kRounds; ++seed) runRound(seed, 3, false, true);
}

TEST(PipeStress, CloseInputBehindAMarkableWriterReleasesEveryone) {
  for (uint32_t seed = 301; seed <= 300 + kRounds; ++seed) runRound(seed, 2, true, true);
}

// Several writers share one pipe. Each write is one or more whole 8-byte
// records (writer number, sequence number), and two readers take one record
// at a time: a write is stored whole, so records never tear, and each
// writer's records reach the readers together in its own order.
TEST(PipeStress, SeveralWritersEachWriteArrivesWhole) {
  constexpr int kWriters = 3;
  constexpr uint32_t kRecordsPerWriter = 3000;
  Pipe pipe;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&pipe, w] {
      std::mt19937 random(static_cast<uint32_t>(w) + 1);
      for (uint32_t next = 0; next < kRecordsPerWriter;) {
        const uint32_t records =
            std::min(kRecordsPerWriter - next, std::uniform_int_distribution<uint32_t>(1, 8)(random));
        Sequence<BYTE> data(static_cast<INT32>(8 * records));
        BYTE* p = data.getArray();
        for (uint32_t r = 0; r < records; ++r, ++next, p += 8) {
          for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(static_cast<uint32_t>(w) >> (24 - 8 * i));
          for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<BYTE>(next >> (24 - 8 * i));
        }
        pipe.out->writeBytes(data);
      }
    });
  }
  std::vector<std::vector<std::vector<uint32_t>>> seen(2, std::vector<std::vector<uint32_t>>(kWriters));
  std::vector<std::thread> readers;
  for (auto& byWriter : seen) {
    readers.emplace_back([&pipe, &byWriter] {
      Sequence<BYTE> record;
      while (pipe.in->readBytes(record, 8) == 8) {
        const uint32_t writer = counterAt(record.getConstArray());
        if (writer >= kWriters) {
          ADD_FAILURE() << "a torn record";
          return;
        }
        byWriter[writer].push_back(counterAt(record.getConstArray() + 4));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  pipe.out->closeOutput();
  for (std::thread& t : readers) t.join();
  for (int w = 0; w < kWriters; ++w) {
    // Each reader's share is in order; together they hold every record once.
    std::vector<uint32_t> all;
    for (const auto& byWriter : seen) {
      EXPECT_TRUE(std::is_sorted(byWriter[w].begin(), byWriter[w].end())) << "writer " << w;
      all.insert(all.end(), byWriter[w].begin(), byWriter[w].end());
    }
    std::sort(all.begin(), all.end());
    std::vector<uint32_t> expected(kRecordsPerWriter);
    for (uint32_t i = 0; i < kRecordsPerWriter; ++i) expected[i] = i;
    EXPECT_EQ(all, expected) << "writer " << w;
  }
}

// Two threads hand bytes back and forth through two pipes, each waiting for
// the other's answer before it writes again. Nothing but the pipes' wake-ups
// moves them on, so a wake-up that a write loses stops both threads for good
// (and the test by its time-out) instead of only delaying a reader until the
// final close.
TEST(PipeStress, HandOverThroughTwoPipesNeverLosesAWakeUp) {
  Pipe there, back;
  constexpr int kExchanges = 3000;
  std::thread echo([&] {
    std::mt19937 random(7);
    Sequence<BYTE> data;
    for (;;) {
      // The request in pieces of any size: a reader waiting for more than one
      // write's worth, or for a part of one.
      Sequence<BYTE> length;
      if (there.in->readBytes(length, 2) < 2) break;
      const INT32 n = (length[0] << 8) | length[1];
      INT32 left = n;
      while (left > 0) {
        const INT32 piece = std::uniform_int_distribution<INT32>(1, left)(random);
        const INT32 got = random() % 2 ? there.in->readBytes(data, piece) : there.in->readSomeBytes(data, piece);
        if (got <= 0) break;
        left -= got;
      }
      back.out->writeBytes(Sequence<BYTE>(static_cast<INT32>(n - left + 1)));
    }
    back.out->closeOutput();
  });
  std::mt19937 random(11);
  bool allAnswered = true;
  for (int i = 0; i < kExchanges; ++i) {
    const INT32 n = std::uniform_int_distribution<INT32>(0, 300)(random);
    const BYTE header[2] = {static_cast<BYTE>(n >> 8), static_cast<BYTE>(n)};
    // Header and body in one write or two, the body possibly split again.
    if (random() % 2) {
      Sequence<BYTE> request(n + 2);
      std::copy_n(header, 2, request.getArray());
      there.out->writeBytes(request);
    } else {
      there.out->writeBytes(Sequence<BYTE>(header, 2));
      const INT32 split = n == 0 ? 0 : std::uniform_int_distribution<INT32>(0, n)(random);
      there.out->writeBytes(Sequence<BYTE>(split));
      there.out->writeBytes(Sequence<BYTE>(n - split));
    }
    Sequence<BYTE> answer;
    allAnswered &= back.in->readBytes(answer, n + 1) == n + 1;
  }
  there.out->closeOutput();
  echo.join();
  EXPECT_TRUE(allAnswered);
  Sequence<BYTE> rest;
  EXPECT_EQ(back.in->readBytes(rest, 1), 0);
}

// One reader mixing readSomeBytes, readBytes of any size, skips (also beyond
// what is written, which later writes then lose) and available: every byte it
// gets is the byte of the stream at its own offset.
TEST(PipeStress, ReaderMixingReadsAndSkipsSeesTheStreamAtItsOffset) {
  for (uint32_t seed = 401; seed <= 400 + kRounds; ++seed) {
    Pipe pipe;
    std::mt19937 random(seed);
    const size_t total = std::uniform_int_distribution<size_t>(0, 30000)(random);
    std::thread writer = writeStreamThenClose(pipe.out, total, seed);
    size_t offset = 0;  // bytes read or skipped
    bool mismatch = false;
    Sequence<BYTE> data;
    for (bool ended = false; !ended;) {
      const INT32 n = std::uniform_int_distribution<INT32>(0, 120)(random);
      INT32 got = 0;
      switch (random() % 4) {
        case 0:
          got = pipe.in->readSomeBytes(data, std::max(n, 1));
          ended = got == 0;
          break;
        case 1:
          got = pipe.in->readBytes(data, n);
          ended = got < n;
          break;
        case 2:
          pipe.in->skipBytes(n);
          offset += static_cast<size_t>(n);
          continue;
        default:
          EXPECT_GE(pipe.in->available(), 0);
          continue;
      }
      for (INT32 i = 0; i < got; ++i) mismatch |= data[i] != streamByte(offset + static_cast<size_t>(i));
      offset += static_cast<size_t>(got);
    }
    writer.join();
    EXPECT_FALSE(mismatch) << "seed " << seed;
    EXPECT_GE(offset, total) << "the reader stopped before the end, seed " << seed;
    if (offset > total) {
      EXPECT_EQ(pipe.in->available(), 0);
    }
  }
}

// A markable input stream between the pipe and its reader: the reader marks,
// reads ahead, jumps back and reads the same bytes again while the writer
// keeps writing; every byte comes in stream order, and re-reads repeat it.
TEST(PipeStress, MarkableReaderRereadsWhileTheWriterWrites) {
  for (uint32_t seed = 501; seed <= 500 + kRounds; ++seed) {
    Pipe pipe;
    XInterfaceRef object = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
    XActiveDataSinkRef(object, kQuery)->setInputStream(pipe.in);
    XInputStreamRef in(object, kQuery);
    XMarkableStreamRef marks(object, kQuery);
    std::mt19937 random(seed);
    const size_t total = std::uniform_int_distribution<size_t>(1, 20000)(random);
    std::thread writer = writeStreamThenClose(pipe.out, total, seed);
    size_t offset = 0;
    bool mismatch = false;
    Sequence<BYTE> data;
    auto read = [&](INT32 n) {
      const INT32 got = random() % 2 ? in->readBytes(data, n) : in->readSomeBytes(data, n);
      for (INT32 i = 0; i < got; ++i) mismatch |= data[i] != streamByte(offset + static_cast<size_t>(i));
      offset += static_cast<size_t>(got);
      return got;
    };
    for (bool ended = false; !ended;) {
      const INT32 mark = marks->createMark();
      const size_t markedAt = offset;
      for (int i = 0; i < 3 && !ended; ++i) ended = read(std::uniform_int_distribution<INT32>(1, 100)(random)) == 0;
      EXPECT_EQ(static_cast<size_t>(marks->offsetToMark(mark)), offset - markedAt);
      // Each round ends at least one byte further on than it began, so the
      // loop ends with the data.
      if (!ended && random() % 2) {
        marks->jumpToMark(mark);
        offset = markedAt;
        read(std::uniform_int_distribution<INT32>(1, 100)(random));
        if (random() % 2) {
          marks->jumpToFurthest();
          offset = markedAt + static_cast<size_t>(marks->offsetToMark(mark));
        }
      }
      marks->deleteMark(mark);
    }
    writer.join();
    in->closeInput();  // clears the links between the pipe and the markable stream
    EXPECT_FALSE(mismatch) << "seed " << seed;
    EXPECT_EQ(offset, total) << "seed " << seed;
  }
}

}  // namespace
}  // namespace stm
