// Every system call of the host's file and socket streams fails in turn: for
// each fault kind, the Nth call to which it applies fails, for every N until
// the workload completes without reaching it. Interrupted calls and short
// counts must be retried (the bytes arrive exactly, once); every other fault
// must reach the caller as an IOException whose fixed message names the call
// (or the opening or connecting it belongs to) and whose cause has the
// system's reason, leave the failed side refusing, be reported again by closeOutput,
// and leak no descriptor; what arrived is always a prefix of what was sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <utility>

#include "failing_calls.h"
#include "graph.h"
#include "host/file_stream.h"
#include "host/socket_stream.h"
#include "support/temp_folder.h"

namespace streamtest {
namespace {

using testing::HasSubstr;
using testing::Not;

// 200 KiB that no shift of itself matches, so a lost or doubled piece shows.
std::string payload() {
  std::string bytes(200 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// Pieces that cross the file output's 64 KiB hold every way: held, written
// with the hold, written directly.
const size_t kPieces[] = {10, 100 * 1024, 3, 70 * 1024};

bool isPrefix(const std::string& part, const std::string& whole) { return whole.compare(0, part.size(), part) == 0; }

struct Outcome {
  bool completed = false;
  std::string failure;  // what() of the first exception: its message and cause
  std::string message;
  std::string cause;

  // Keeps `e` as the run's failure.
  void failedWith(const IOException& e) {
    failure = e.what();
    message = host::toUtf8(e.Message);
    cause = e.Cause;
  }
  static Outcome failedBy(const IOException& e) {
    Outcome run;
    run.failedWith(e);
    return run;
  }
};

// The streams must refuse after a failure of `side`, with the same message
// and cause.
template <class Call>
void expectRefusal(const std::string& failure, Call call) {
  try {
    call();
    ADD_FAILURE() << "a failed side went on";
  } catch (const IOException& e) {
    EXPECT_EQ(e.what(), failure);
  }
}

// What arrived equals what was sent when the run completed, and is a prefix
// of it when the run failed: never a byte lost inside it, doubled or moved.
void expectArrived(const Outcome& run, const std::string& arrived, const std::string& sent) {
  if (run.completed) {
    EXPECT_TRUE(arrived == sent) << "what arrived differs from what was sent";
  } else {
    EXPECT_TRUE(isPrefix(arrived, sent)) << "what arrived is not a prefix of what was sent";
  }
}

// Makes each of `calls`, keeping the first failure in `run`.
void attempt(Outcome& run, std::initializer_list<std::function<void()>> calls) {
  for (const std::function<void()>& call : calls) {
    try {
      call();
    } catch (const IOException& e) {
      if (run.failure.empty()) run.failedWith(e);
    }
  }
}

class IoFailureTest : public stm::test::TempFolderTest {
 protected:
  // Runs `workload` once for every call that each fault kind can hit, and
  // `check` after each run.
  void sweep(const char* name, const std::function<Outcome()>& workload,
             const std::function<void(const Outcome&)>& check) {
    FailingCalls calls;
    active = &calls;
    for (const FaultKind& kind : kFaultKinds) {
      int points = 0;
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(name) + ", " + kind.name + " at call " + std::to_string(nth));
        int descriptors = openDescriptors();
        calls.arm(kind, nth);
        Outcome run = workload();
        calls.disarm();
        EXPECT_EQ(openDescriptors(), descriptors) << "a descriptor leaked";
        check(run);
        if (!calls.fired()) {
          EXPECT_TRUE(run.completed) << run.failure;
          break;
        }
        ++points;
        SCOPED_TRACE(std::string("the failed call: ") + callName(calls.firedOn()));
        if (kind.retried) {
          EXPECT_TRUE(run.completed) << run.failure;
        } else if (run.completed) {
          EXPECT_TRUE(calls.harmless()) << "a failure was swallowed";
        } else {
          // The reason is a value: in the cause, never in the message.
          EXPECT_THAT(run.cause, HasSubstr(std::strerror(kind.error))) << run.failure;
          EXPECT_THAT(run.message, Not(HasSubstr(std::strerror(kind.error)))) << run.failure;
          const auto [call, inMessage] = expectedCall(calls.firedOn());
          EXPECT_THAT(inMessage ? run.message : run.cause, HasSubstr(call)) << run.failure;
        }
        if (HasFatalFailure() || points > 1000) return;
      }
      std::cout << "[ figures  ] " << name << ", " << kind.name << ": " << points << " calls failed in turn\n";
    }
  }

  // The table of the sweep under way, to mark sockets made outside it.
  FailingCalls* active = nullptr;

 private:
  // How the failure names `call`, and whether in its message. The calls made
  // while opening a file or connecting a socket are named in the cause of
  // "cannot open the file" ("PATH: fstat failed: REASON") and "cannot connect
  // to the socket"; every other call in the message ("write failed").
  static std::pair<std::string, bool> expectedCall(Call call) {
    if (call == Call::kOpen) return {"open", true};
    if (call == Call::kConnect) return {"cannot connect", true};
    const bool whileOpening =
        call == Call::kStat || call == Call::kFstat || call == Call::kFchmod || call == Call::kSocket;
    return {std::string(callName(call)) + " failed", !whileOpening};
  }
};

// object output is not involved: bytes straight into the file stream.
Outcome writePieces(const XOutputStreamRef& out, const std::string& bytes) {
  Outcome run;
  bool closing = false;
  try {
    size_t at = 0;
    for (size_t piece : kPieces) {
      out->writeBytes(bytesOf(bytes.substr(at, piece)));
      at += piece;
      if (at > 100 * 1024 && at < 110 * 1024) out->flush();
    }
    out->writeBytes(bytesOf(bytes.substr(at)));
    closing = true;
    out->closeOutput();
    run.completed = true;
  } catch (const IOException& e) {
    run.failedWith(e);
    if (closing) {
      out->closeOutput();  // closed by the failed close: nothing more
      EXPECT_THROW(out->writeBytes(bytesOf("late")), NotConnectedException);
    } else {
      expectRefusal(run.failure, [&] { out->writeBytes(bytesOf("late")); });
      expectRefusal(run.failure, [&] { out->flush(); });
      expectRefusal(run.failure, [&] { out->closeOutput(); });  // reported once more as it closes
      out->closeOutput();
    }
  }
  return run;
}

TEST_F(IoFailureTest, WritingAFile) {
  const std::string file = path("written");
  const std::string bytes = payload();
  sweep(
      "file write",
      [&] {
        XOutputStreamRef out;
        try {
          out = host::openFileOutputStream(file);
        } catch (const IOException& e) {
          return Outcome::failedBy(e);
        }
        return writePieces(out, bytes);
      },
      [&](const Outcome& run) { expectArrived(run, contents(file), bytes); });
}

TEST_F(IoFailureTest, ReplacingAFile) {
  const std::string file = path("document");
  const std::string old = "the old document";
  const std::string bytes = payload();
  sweep(
      "file replace",
      [&] {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << old;
        chmod(file.c_str(), 0640);
        XOutputStreamRef out;
        try {
          out = host::openFileOutputStream(file, host::FileMode::kReplace);
        } catch (const IOException& e) {
          return Outcome::failedBy(e);
        }
        return writePieces(out, bytes);
      },
      [&](const Outcome& run) {
        bool replaced = run.completed || run.cause.find("the new file is in place") != std::string::npos;
        EXPECT_TRUE(contents(file) == (replaced ? bytes : old)) << "neither the old document nor the new one";
        struct stat info {};
        ASSERT_EQ(stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "a temporary was left";
      });
}

TEST_F(IoFailureTest, ReadingAFile) {
  const std::string file = path("read");
  const std::string bytes = payload();
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string expected = bytes.substr(0, 10) + bytes.substr(10 + 70000);
  std::string got;
  sweep(
      "file read",
      [&] {
        Outcome run;
        got.clear();
        XInputStreamRef in;
        try {
          in = host::openFileInputStream(file);
          Sequence<BYTE> data;
          in->readBytes(data, 10);
          got += textOf(data);
          in->skipBytes(70000);
          while (in->readSomeBytes(data, 5000) > 0) got += textOf(data);
        } catch (const IOException& e) {
          run.failedWith(e);
          if (in.is()) {
            Sequence<BYTE> data;
            expectRefusal(run.failure, [&] { in->readBytes(data, 1); });
            expectRefusal(run.failure, [&] { in->skipBytes(1); });
            expectRefusal(run.failure, [&] { in->available(); });
          }
        }
        if (in.is()) attempt(run, {[&] { in->closeInput(); }});
        run.completed = run.failure.empty();
        return run;
      },
      [&](const Outcome& run) { expectArrived(run, got, expected); });
}

// Both ends in this thread: the bytes sent fit in the socket's buffer.
TEST_F(IoFailureTest, ASocketBetweenTwoStreams) {
  std::string bytes = payload().substr(0, 44 * 1024);
  const size_t pieces[] = {1, 3000, 20000, 7};
  std::string got;
  int fds[2] = {-1, -1};
  sweep(
      "socket",
      [&] {
        Outcome run;
        got.clear();
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        active->markWritable(fds[0]);
        active->markWritable(fds[1]);
        host::SocketStream left = host::adoptSocket(fds[0]), right = host::adoptSocket(fds[1]);
        attempt(run, {[&] {
                  size_t at = 0;
                  for (size_t piece : pieces) {
                    left.output->writeBytes(bytesOf(bytes.substr(at, piece)));
                    at += piece;
                  }
                  left.output->writeBytes(bytesOf(bytes.substr(at)));
                }});
        if (!run.failure.empty()) expectRefusal(run.failure, [&] { left.output->writeBytes(bytesOf("late")); });
        // Both sides closed, so the peer reads the end of the data even when
        // the shutdown failed.
        attempt(run, {[&] { left.output->closeOutput(); }, [&] { left.input->closeInput(); }});
        Outcome reading;
        attempt(reading, {[&] {
                  Sequence<BYTE> data;
                  right.input->readBytes(data, 5000);
                  got += textOf(data);
                  while (right.input->readSomeBytes(data, 7000) > 0) got += textOf(data);
                }});
        if (!reading.failure.empty()) {
          Sequence<BYTE> data;
          expectRefusal(reading.failure, [&] { right.input->readSomeBytes(data, 1); });
          if (run.failure.empty()) run = reading;
        }
        attempt(run, {[&] { right.input->closeInput(); }, [&] { right.output->closeOutput(); }});
        run.completed = run.failure.empty();
        return run;
      },
      [&](const Outcome& run) { expectArrived(run, got, bytes); });
}

TEST_F(IoFailureTest, ConnectingToAUnixSocket) {
  const std::string address = path("listening");
  int listener = listenUnix(address, 4);
  ASSERT_GE(listener, 0);
  sweep(
      "connect",
      [&] {
        Outcome run;
        try {
          host::SocketStream client = host::connectUnixSocket(address);
          int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          active->markWritable(accepted);
          host::SocketStream server = host::adoptSocket(accepted);
          client.output->writeBytes(bytesOf("ping"));
          Sequence<BYTE> data;
          EXPECT_EQ(server.input->readBytes(data, 4), 4);
          EXPECT_EQ(textOf(data), "ping");
          client.output->closeOutput();
          client.input->closeInput();
          server.input->closeInput();
          server.output->closeOutput();
          run.completed = true;
        } catch (const IOException& e) {
          run.failedWith(e);
        }
        return run;
      },
      [](const Outcome&) {});
  close(listener);
}

}  // namespace
}  // namespace streamtest
