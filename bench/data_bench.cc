// Typed values: data output stream → pipe, and pipe → data input stream, on
// one thread, against a hand-written big-endian encoder and decoder on a
// std::vector.
//
// A second baseline for the 32-bit values is the floor that the streams' call
// pattern allows: one uncontended OMutex acquire, one copy of the value's
// bytes and one release per value, the least that any stream which locks each
// call can do.
//
// Each iteration writes (or reads) a batch of values; the figures are per
// value. After a written batch the pipe is emptied with one skipBytes; before
// a read batch the encoded batch is put into the pipe with one writeBytes.
// Both are timed and cost well under a nanosecond per value. "allocs/value"
// counts every heap allocation of the thread (operator new and the runtime's
// own) over all iterations, divided by the values.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/counting_sink.h"
#include "bench/support.h"
#include "data/data_input.h"
#include "data/data_output.h"
#include "markable/markable_output.h"
#include "pipe/pipe.h"
#include "plin/mutex.h"

namespace stmbench {
namespace {

using namespace stm;

// 1024 longs make 4096 encoded bytes and 1024 doubles 8192. LockedBuffer takes its size from this
// constant too.
constexpr int kFixedBatch = 1024;
// A 1000-character mixed text encodes to 700 + 200 * 2 + 100 * 3 = 1400 bytes and a two-byte
// length, so a batch of 16 is 22432 bytes.
constexpr int kStringBatch = 16;

enum class Kind { kLong, kDouble, kUTF };

// The 1000-character text: exactly 70% ASCII units, 20% units of two bytes
// and 10% of three, in an order fixed by the seed.
std::u16string mixedText(int length) {
  std::mt19937 random(20261220);
  std::u16string text;
  const int twoByte = length / 5;
  const int threeByte = length / 10;
  for (int i = 0; i < length; ++i) {
    // The three ranges match the encoded sizes in putUTF: 0x800 to 0xD7FF takes three bytes and
    // stops just short of the surrogates, 0x80 to 0x7FF takes two, and 0x20 to 0x7E takes one.
    // Zero is never drawn, which matters because putUTF gives it two bytes.
    if (i < threeByte)
      text.push_back(static_cast<char16_t>(0x800 + random() % 0xD000));
    else if (i < threeByte + twoByte)
      text.push_back(static_cast<char16_t>(0x80 + random() % 0x780));
    else
      text.push_back(static_cast<char16_t>(0x20 + random() % 0x5F));
  }
  // Mixes the three sizes, which were appended in blocks. How std::shuffle draws from the
  // generator is left to the standard library, so the order can differ between libraries while the
  // share of each size stays the same.
  std::shuffle(text.begin(), text.end(), random);
  return text;
}

// The long and double cases register the argument 0, which yields an empty text here that they
// never encode.
std::u16string textOf(int64_t length) {
  if (length == 8) return u"abcdefgh";
  return mixedText(static_cast<int>(length));
}

int batchOf(Kind kind) { return kind == Kind::kUTF ? kStringBatch : kFixedBatch; }

// The unsigned factor makes the product wrap modulo 2^32 instead of overflowing a signed int: i =
// 1 gives 2654435761, which becomes -1640531535. The factor is odd, so the values of a batch are
// all different.
int32_t longAt(int i) { return i * 2654435761u; }
// Each result is a multiple of 0.25 small enough to be exact, and never a NaN, so the readers can
// compare with ==. For example, i = 4 gives -2999999995.
double doubleAt(int i) { return i * 1.25 - 3.0e9; }

// ---- The hand-written codec

void putBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
  // Grows the vector once and then stores by index, instead of four push_back calls with a
  // capacity check each. 0x01020304 is stored as 01 02 03 04.
  size_t at = out.size();
  out.resize(at + 4);
  out[at] = static_cast<uint8_t>(v >> 24);
  out[at + 1] = static_cast<uint8_t>(v >> 16);
  out[at + 2] = static_cast<uint8_t>(v >> 8);
  out[at + 3] = static_cast<uint8_t>(v);
}

// The encoded length comes before the text, so the text is walked twice: once to add up the bytes,
// once to write them. Both passes must sort units into sizes by the same tests, or getUTF would
// stop at the wrong place.
void putUTF(std::vector<uint8_t>& out, std::u16string_view text) {
  size_t n = 0;
  for (char16_t c : text) n += (c != 0 && c < 0x80) ? 1 : c < 0x800 ? 2 : 3;
  // 0xFFFF in the short length announces a 32-bit length, so a text of exactly 65535 bytes must
  // already use the long form. 1400 bytes give the prefix 05 78; 65535 bytes give FF FF 00 00 FF
  // FF.
  if (n < 0xFFFF) {
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0xFF);
    out.push_back(0xFF);
    putBigEndian32(out, static_cast<uint32_t>(n));
  }
  for (char16_t c : text) {
    // A zero unit fails this test and falls to the two-byte form, C0 80, so no encoded text
    // contains a zero byte.
    if (c != 0 && c < 0x80) {
      out.push_back(static_cast<uint8_t>(c));
    } else if (c < 0x800) {
      // U+00E9 becomes C3 A9.
      out.push_back(static_cast<uint8_t>(0xC0 | (c >> 6)));
      out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else {
      // U+20AC becomes E2 82 AC. Surrogates also come here, each unit encoded by itself and not
      // joined with its partner.
      out.push_back(static_cast<uint8_t>(0xE0 | (c >> 12)));
      out.push_back(static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (c & 0x3F)));
    }
  }
}

// Reads at `at` and moves it past the value, so successive calls walk through the buffer. Four
// bytes must remain there. The bytes are widened to unsigned before the shifts, since a byte of
// 0x80 or more shifted by 24 would not fit a signed int.
uint32_t getBigEndian32(const std::vector<uint8_t>& in, size_t& at) {
  uint32_t v = (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) | (uint32_t{in[at + 2]} << 8) | in[at + 3];
  at += 4;
  return v;
}

std::u16string getUTF(const std::vector<uint8_t>& in, size_t& at) {
  size_t n = (size_t{in[at]} << 8) | in[at + 1];
  at += 2;
  if (n == 0xFFFF) n = getBigEndian32(in, at);
  std::u16string text;
  // Each unit takes at least one byte, so n is an upper bound on the units and the string never
  // has to grow while decoding.
  text.reserve(n);
  // Must be computed after the length has been consumed, since n counts only the bytes of the
  // text.
  size_t end = at + n;
  while (at < end) {
    uint8_t c = in[at];
    if (c < 0x80) {
      text.push_back(c);
      at += 1;
    } else if ((c >> 5) == 0x6) {
      // A lead byte of the form 110xxxxx carries the top five bits: C3 A9 gives (3 << 6) | 0x29 =
      // 0xE9. Any other lead byte from 0x80 up is taken as the start of three bytes.
      text.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (in[at + 1] & 0x3F)));
      at += 2;
    } else {
      text.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((in[at + 1] & 0x3F) << 6) | (in[at + 2] & 0x3F)));
      at += 3;
    }
  }
  return text;
}

// Both readers start from these bytes, so they decode identical input. The text matters only for
// kUTF: sixteen times "abcdefgh" gives 16 * (2 + 8) = 160 bytes.
std::vector<uint8_t> handEncoded(Kind kind, const std::u16string& text) {
  std::vector<uint8_t> out;
  for (int i = 0; i < batchOf(kind); ++i) {
    if (kind == Kind::kLong) putBigEndian32(out, static_cast<uint32_t>(longAt(i)));
    if (kind == Kind::kDouble) {
      // The high half goes first, which makes the two 32-bit writes one big-endian 64-bit value.
      uint64_t image = std::bit_cast<uint64_t>(doubleAt(i));
      putBigEndian32(out, static_cast<uint32_t>(image >> 32));
      putBigEndian32(out, static_cast<uint32_t>(image));
    }
    if (kind == Kind::kUTF) putUTF(out, text);
  }
  return out;
}

// ---- The streams

struct Chain {
  // Members are initialised in the order of declaration, so the pipe, writer and reader must stand
  // before the references queried from them.
  XInterfaceRef pipe = OPipeImpl_CreateInstance(XMultiServiceFactoryRef());
  XInputStreamRef pipeIn{pipe, kQuery};
  XOutputStreamRef pipeOut{pipe, kQuery};
  XInterfaceRef writer = ODataOutputStream_CreateInstance(XMultiServiceFactoryRef());
  XInterfaceRef reader = ODataInputStream_CreateInstance(XMultiServiceFactoryRef());
  XDataOutputStreamRef out{writer, kQuery};
  XDataInputStreamRef in{reader, kQuery};
  Chain() {
    XActiveDataSourceRef(writer, kQuery)->setOutputStream(pipeOut);
    XActiveDataSinkRef(reader, kQuery)->setInputStream(pipeIn);
  }
};

// The count covers the whole run: 10 iterations of 1024 values with 10240 allocations show as 1
// per value.
void setPerValue(benchmark::State& state, int batch, uint64_t allocations) {
  const double values = static_cast<double>(state.iterations()) * batch;
  setItems(state, "value", state.iterations() * batch);
  state.counters["allocs/value"] = static_cast<double>(allocations) / values;
}

void stmWrite(benchmark::State& state, Kind kind) {
  Chain chain;
  const int batch = batchOf(kind);
  const OUString text(textOf(state.range(0)));
  // Taken after the chain and the text exist, so that their allocations are not charged to the
  // values.
  const uint64_t before = threadAllocations();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      if (kind == Kind::kLong) chain.out->writeLong(longAt(i));
      if (kind == Kind::kDouble) chain.out->writeDouble(doubleAt(i));
      if (kind == Kind::kUTF) chain.out->writeUTF(text);
    }
    // Without this the pipe would hold one more batch after every iteration.
    chain.pipeIn->skipBytes(chain.pipeIn->available());
  }
  // The difference is evaluated before setPerValue runs, so whatever the reporting allocates is
  // not counted.
  setPerValue(state, batch, threadAllocations() - before);
}

// The same values into a markable output stream that holds them behind a mark
// at offset 0 (as an object record's data is held), so that they stay inside
// the library's own streams; each batch is then handed on to a counting sink
// by deleting the mark.
void stmWriteHeld(benchmark::State& state, Kind kind) {
  XInterfaceRef writer = ODataOutputStream_CreateInstance(XMultiServiceFactoryRef());
  XInterfaceRef markable = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
  XOutputStreamRef sink(new CountingSink);
  XActiveDataSourceRef(markable, kQuery)->setOutputStream(sink);
  XActiveDataSourceRef(writer, kQuery)->setOutputStream(XOutputStreamRef(markable, kQuery));
  XDataOutputStreamRef out(writer, kQuery);
  XMarkableStreamRef marks(markable, kQuery);
  const int batch = batchOf(kind);
  const OUString text(textOf(state.range(0)));
  const uint64_t before = threadAllocations();
  for (auto _ : state) {
    const INT32 mark = marks->createMark();
    for (int i = 0; i < batch; ++i) {
      if (kind == Kind::kLong) out->writeLong(longAt(i));
      if (kind == Kind::kDouble) out->writeDouble(doubleAt(i));
      if (kind == Kind::kUTF) out->writeUTF(text);
    }
    // Inside the timed loop, so handing the held batch on to the sink is part of the figure.
    marks->deleteMark(mark);
  }
  setPerValue(state, batch, threadAllocations() - before);
  // Cuts the link between the two streams from both sides, so that they do not keep each other
  // alive after the function returns.
  XConnectableRef(writer, kQuery)->setSuccessor(XConnectableRef());
  XConnectableRef(markable, kQuery)->setPredecessor(XConnectableRef());
}

void handWrite(benchmark::State& state, Kind kind) {
  const int batch = batchOf(kind);
  const std::u16string text = textOf(state.range(0));
  std::vector<uint8_t> out;
  const uint64_t before = threadAllocations();
  for (auto _ : state) {
    // clear keeps the capacity, so the vector grows in the first iteration only and its
    // allocations per value shrink towards zero over a long run.
    out.clear();
    for (int i = 0; i < batch; ++i) {
      if (kind == Kind::kLong) putBigEndian32(out, static_cast<uint32_t>(longAt(i)));
      if (kind == Kind::kDouble) {
        uint64_t image = std::bit_cast<uint64_t>(doubleAt(i));
        putBigEndian32(out, static_cast<uint32_t>(image >> 32));
        putBigEndian32(out, static_cast<uint32_t>(image));
      }
      if (kind == Kind::kUTF) putUTF(out, text);
    }
    // Makes the compiler treat the encoded bytes as used, so it cannot drop the stores.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setPerValue(state, batch, threadAllocations() - before);
}

void stmRead(benchmark::State& state, Kind kind) {
  Chain chain;
  const int batch = batchOf(kind);
  const std::u16string text = textOf(state.range(0));
  std::vector<uint8_t> bytes = handEncoded(kind, text);
  const Sequence<BYTE> encoded(bytes.data(), static_cast<INT32>(bytes.size()));
  bool right = true;
  const uint64_t before = threadAllocations();
  for (auto _ : state) {
    // The loop below reads exactly this batch, so each iteration starts with an empty pipe.
    chain.pipeOut->writeBytes(encoded);
    for (int i = 0; i < batch; ++i) {
      if (kind == Kind::kLong) right &= chain.in->readLong() == longAt(i);
      if (kind == Kind::kDouble) right &= chain.in->readDouble() == doubleAt(i);
      // Strings are checked by length alone, so no comparison of texts is added to the timed work.
      if (kind == Kind::kUTF) right &= chain.in->readUTF().getLength() == static_cast<INT32>(text.size());
    }
  }
  // Read before SkipWithError, which may allocate for its message.
  const uint64_t allocations = threadAllocations() - before;
  // Marks the run as failed; the reporter in main.cc leaves such runs out of its table.
  if (!right) state.SkipWithError("read back other values");
  setPerValue(state, batch, allocations);
}

void handRead(benchmark::State& state, Kind kind) {
  const int batch = batchOf(kind);
  const std::u16string text = textOf(state.range(0));
  const std::vector<uint8_t> bytes = handEncoded(kind, text);
  bool right = true;
  const uint64_t before = threadAllocations();
  for (auto _ : state) {
    size_t at = 0;
    for (int i = 0; i < batch; ++i) {
      if (kind == Kind::kLong) right &= static_cast<int32_t>(getBigEndian32(bytes, at)) == longAt(i);
      if (kind == Kind::kDouble) {
        // Two statements fix the order of the reads. Within one expression the calls could run in
        // either order and swap the halves.
        uint64_t high = getBigEndian32(bytes, at);
        uint64_t low = getBigEndian32(bytes, at);
        right &= std::bit_cast<double>((high << 32) | low) == doubleAt(i);
      }
      if (kind == Kind::kUTF) right &= getUTF(bytes, at).size() == text.size();
    }
    benchmark::DoNotOptimize(right);
  }
  const uint64_t allocations = threadAllocations() - before;
  if (!right) state.SkipWithError("decoded other values");
  setPerValue(state, batch, allocations);
}

// ---- The floor: one lock, copy and unlock per value

// What the floor writes into and reads from: a batch of 32-bit values.
struct LockedBuffer {
  plin::OMutex mutex;
  // Written as a constructor call because a braced number would mean a list of one element, not a
  // size.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kFixedBatch * 4);
};

void floorWrite(benchmark::State& state) {
  LockedBuffer buffer;
  const uint64_t before = threadAllocations();
  for (auto _ : state) {
    for (int i = 0; i < kFixedBatch; ++i) {
      // Swapped before the lock is taken, so the guard, which lasts to the end of the loop body,
      // covers just the copy.
      const uint32_t image = __builtin_bswap32(static_cast<uint32_t>(longAt(i)));
      plin::OGuard guard(buffer.mutex);
      std::memcpy(buffer.bytes.data() + 4 * i, &image, 4);
    }
    benchmark::DoNotOptimize(buffer.bytes.data());
    benchmark::ClobberMemory();
  }
  setPerValue(state, kFixedBatch, threadAllocations() - before);
}

void floorRead(benchmark::State& state) {
  LockedBuffer buffer;
  std::vector<uint8_t> encoded = handEncoded(Kind::kLong, u"");
  // The encoded batch is 1024 * 4 = 4096 bytes, exactly the size of the buffer.
  std::memcpy(buffer.bytes.data(), encoded.data(), encoded.size());
  bool right = true;
  const uint64_t before = threadAllocations();
  for (auto _ : state) {
    // Tells the compiler that memory may have changed, so the values are loaded again for every
    // batch.
    benchmark::ClobberMemory();
    for (int i = 0; i < kFixedBatch; ++i) {
      uint32_t image;
      {
        // The inner block releases the lock before the swap and the comparison.
        plin::OGuard guard(buffer.mutex);
        std::memcpy(&image, buffer.bytes.data() + 4 * i, 4);
      }
      right &= static_cast<int32_t>(__builtin_bswap32(image)) == longAt(i);
    }
    benchmark::DoNotOptimize(right);
  }
  const uint64_t allocations = threadAllocations() - before;
  if (!right) state.SkipWithError("read back other values");
  setPerValue(state, kFixedBatch, allocations);
}

// The initialiser runs before main, so the benchmarks are registered by the time main runs them.
const bool kRegistered = [] {
  struct Case {
    const char* name;
    Kind kind;
  };
  for (const Case& c : {Case{"writeLong", Kind::kLong}, Case{"writeDouble", Kind::kDouble}}) {
    std::string base = std::string("Data/") + c.name;
    benchmark::RegisterBenchmark((base + "/stm").c_str(), stmWrite, c.kind)->Arg(0);
    benchmark::RegisterBenchmark((base + "/hand").c_str(), handWrite, c.kind)->Arg(0);
    // The names must equal the registered ones: the table in main.cc looks runs up by name and
    // drops a pair when either is absent.
    compare(base + "/stm", base + "/hand");
  }
  for (const Case& c : {Case{"readLong", Kind::kLong}, Case{"readDouble", Kind::kDouble}}) {
    std::string base = std::string("Data/") + c.name;
    benchmark::RegisterBenchmark((base + "/stm").c_str(), stmRead, c.kind)->Arg(0);
    benchmark::RegisterBenchmark((base + "/hand").c_str(), handRead, c.kind)->Arg(0);
    compare(base + "/stm", base + "/hand");
  }
  // The floor functions ignore the argument, but the table pairs runs whose arguments are equal,
  // so they need the same 0 as the stream cases.
  benchmark::RegisterBenchmark("Data/writeLong/floor", floorWrite)->Arg(0);
  benchmark::RegisterBenchmark("Data/readLong/floor", floorRead)->Arg(0);
  compare("Data/writeLong/stm", "Data/writeLong/floor");
  compare("Data/readLong/stm", "Data/readLong/floor");
  // The argument is the length of the string in characters.
  benchmark::RegisterBenchmark("Data/writeUTF/stm", stmWrite, Kind::kUTF)->Arg(8)->Arg(1000);
  // The lengths must match those of the stream case, or a length would have no baseline row.
  benchmark::RegisterBenchmark("Data/writeUTF/hand", handWrite, Kind::kUTF)->Arg(8)->Arg(1000);
  benchmark::RegisterBenchmark("Data/readUTF/stm", stmRead, Kind::kUTF)->Arg(8)->Arg(1000);
  benchmark::RegisterBenchmark("Data/readUTF/hand", handRead, Kind::kUTF)->Arg(8)->Arg(1000);
  compare("Data/writeUTF/stm", "Data/writeUTF/hand");
  benchmark::RegisterBenchmark("Data/writeLong/held", stmWriteHeld, Kind::kLong)->Arg(0);
  compare("Data/writeLong/held", "Data/writeLong/hand");
  benchmark::RegisterBenchmark("Data/writeUTF/held", stmWriteHeld, Kind::kUTF)->Arg(8)->Arg(1000);
  compare("Data/writeUTF/held", "Data/writeUTF/hand");
  compare("Data/readUTF/stm", "Data/readUTF/hand");
  return true;
}();

}  // namespace
}  // namespace stmbench
