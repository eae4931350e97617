// A pipe as a component sees it: the module is loaded and registered, the pipe
// is created through the service manager by its service name, and bytes move
// from a writing thread to a reading thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "module_fixture.h"

namespace frametest {
namespace {

using tarn::BYTE;
using tarn::INT32;
using tarn::Sequence;
using Bytes = std::vector<BYTE>;

Sequence<BYTE> seq(const Bytes& b) { return Sequence<BYTE>(b.data(), static_cast<INT32>(b.size())); }
Bytes bytes(const Sequence<BYTE>& s) { return Bytes(s.getConstArray(), s.getConstArray() + s.getLen()); }

struct ReadResult {
  INT32 count = -1;
  Bytes data;
};

class PipeThroughModule : public LoadedModule {
 protected:
  void SetUp() override {
    LoadedModule::SetUp();
    // The factory as exService_getFactory hands it to the host.
    ASSERT_TRUE(module->getFactory(OUString(kServices[0].implementation), host.serviceFactory()).is());
    XInterfaceRef pipe = create(u"com.brix.quill.io.Pipe");
    in = tarn::XInputStreamRef(pipe, tarn::kQuery);
    out = tarn::XOutputStreamRef(pipe, tarn::kQuery);
    ASSERT_TRUE(in.is() && out.is());
  }
  void TearDown() override {
    in.clear();
    out.clear();
  }

  std::future<ReadResult> readInThread(INT32 count) {
    return std::async(std::launch::async, [input = in, count] {
      Sequence<BYTE> data;
      ReadResult r;
      r.count = input->readBytes(data, count);
      r.data = bytes(data);
      return r;
    });
  }

  // The reader must still be waiting. A reader that returned would have done
  // so with too few bytes; this cannot fail for a correct pipe however the
  // threads are scheduled, and it gives the reader a moment to block.
  static void expectStillBlocked(std::future<ReadResult>& reader) {
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  }

  // Waits for the reader that the action under test should have released.
  // Should it hang instead, closing the input releases it and the test fails
  // rather than never ending.
  ReadResult finish(std::future<ReadResult>& reader) {
    if (reader.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "reader was not released";
      in->closeInput();
    }
    return reader.get();
  }

  tarn::XInputStreamRef in;
  tarn::XOutputStreamRef out;
};

TEST_F(PipeThroughModule, WriterThreadFeedsReaderThreadInOrder) {
  constexpr int kTotal = 100000;
  std::thread writer([output = out] {
    Bytes chunk;
    int next = 0;
    for (int size = 1; next < kTotal; size = size % 97 + 1) {
      chunk.clear();
      for (int i = 0; i < size && next < kTotal; ++i) chunk.push_back(static_cast<BYTE>(next++ * 7));
      output->writeBytes(seq(chunk));
    }
    output->closeOutput();
  });
  Bytes received;
  Sequence<BYTE> data;
  for (INT32 want = 1;; want = want % 113 + 1) {
    INT32 n = in->readBytes(data, want);
    received.insert(received.end(), data.getConstArray(), data.getConstArray() + n);
    if (n < want) break;  // only after closeOutput
  }
  writer.join();
  ASSERT_EQ(received.size(), static_cast<size_t>(kTotal));
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(received[static_cast<size_t>(i)], static_cast<BYTE>(i * 7)) << i;
}

TEST_F(PipeThroughModule, BlockedReadIsReleasedByTheWriteThatCompletesIt) {
  out->writeBytes(seq({1, 2}));
  std::future<ReadResult> reader = readInThread(5);
  expectStillBlocked(reader);
  out->writeBytes(seq({3}));
  expectStillBlocked(reader);
  out->writeBytes(seq({4, 5, 6}));
  ReadResult r = finish(reader);
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(r.data, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(in->available(), 1);
}

TEST_F(PipeThroughModule, BlockedReadReturnsWhatIsWaitingAfterCloseOutput) {
  out->writeBytes(seq({1, 2, 3}));
  std::future<ReadResult> reader = readInThread(10);
  expectStillBlocked(reader);
  out->closeOutput();
  ReadResult r = finish(reader);
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.data, (Bytes{1, 2, 3}));
}

TEST_F(PipeThroughModule, BlockedReadThrowsNotConnectedAfterCloseInput) {
  out->writeBytes(seq({1, 2, 3}));
  std::future<ReadResult> reader = readInThread(10);
  expectStillBlocked(reader);
  in->closeInput();
  EXPECT_THROW(finish(reader), tarn::NotConnectedException);
  EXPECT_THROW(out->writeBytes(seq({4})), tarn::NotConnectedException);
}

}  // namespace
}  // namespace frametest
