// The host's socket streams: the pipe's blocking-read contract on a socket,
// the end of data when the peer closes, the errors, and a graph written in
// one process and read in another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "graph.h"
#include "host/socket_stream.h"

namespace streamtest {
namespace {

// Two connected ends of a Unix-domain stream socket.
struct Connected {
  Connected() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    left = host::adoptSocket(fds[0]);
    right = host::adoptSocket(fds[1]);
  }
  host::SocketStream left, right;
};

TEST(SocketStream, BothSidesAreOneObject) {
  Connected c;
  EXPECT_TRUE(c.left.input->getImplementation() == c.left.output->getImplementation());
  EXPECT_TRUE(XOutputStreamRef(c.left.input, kQuery) == c.left.output);
  EXPECT_FALSE(XConnectableRef(c.left.input, kQuery).is());
}

TEST(SocketStream, ReadBytesWaitsForTheWholeCountWrittenInPieces) {
  Connected c;
  std::thread writer([&] {
    for (const char* piece : {"ab", "c", "defg", "h"}) c.right.output->writeBytes(bytesOf(piece));
  });
  Sequence<BYTE> data;
  EXPECT_EQ(c.left.input->readBytes(data, 6), 6);
  EXPECT_EQ(textOf(data), "abcdef");
  EXPECT_EQ(c.left.input->readBytes(data, 2), 2);
  EXPECT_EQ(textOf(data), "gh");
  writer.join();
}

TEST(SocketStream, ThePeersCloseEndsTheDataReadsComeBackShort) {
  Connected c;
  std::thread writer([&] {
    c.right.output->writeBytes(bytesOf("xyz"));
    c.right.output->closeOutput();
  });
  Sequence<BYTE> data;
  EXPECT_EQ(c.left.input->readBytes(data, 10), 3);
  EXPECT_EQ(textOf(data), "xyz");
  writer.join();
  EXPECT_EQ(c.left.input->readBytes(data, 10), 0);
  data = bytesOf("kept");
  EXPECT_EQ(c.left.input->readSomeBytes(data, 10), 0);
  EXPECT_EQ(textOf(data), "kept");
  // The other direction stays open after the peer closed its writing side.
  c.left.output->writeBytes(bytesOf("back"));
  EXPECT_EQ(c.right.input->readBytes(data, 4), 4);
  EXPECT_EQ(textOf(data), "back");
}

TEST(SocketStream, ReadSomeBytesDeliversWhatHasArrivedUpToTheMaximum) {
  Connected c;
  c.right.output->writeBytes(bytesOf("hello"));
  Sequence<BYTE> data;
  EXPECT_EQ(c.left.input->readSomeBytes(data, 3), 3);
  EXPECT_EQ(textOf(data), "hel");
  EXPECT_EQ(c.left.input->available(), 2);
  c.left.input->skipBytes(1);
  EXPECT_EQ(c.left.input->readSomeBytes(data, 100), 1);
  EXPECT_EQ(textOf(data), "o");
}

// Whether closeInput comes before or during the wait, the read ends with
// NotConnectedException, never with a hang.
TEST(SocketStream, CloseInputEndsAWaitingRead) {
  Connected c;
  std::thread reader([&] {
    Sequence<BYTE> data;
    EXPECT_THROW(c.left.input->readBytes(data, 1), NotConnectedException);
  });
  c.left.input->closeInput();
  reader.join();
}

TEST(SocketStream, FailuresRaiseTheStreamExceptions) {
  {
    Connected c;
    c.left.output->closeOutput();
    EXPECT_THROW(c.left.output->writeBytes(bytesOf("late")), NotConnectedException);
    EXPECT_THROW(c.left.output->flush(), NotConnectedException);
    c.left.output->closeOutput();  // again: nothing
    Sequence<BYTE> data;
    EXPECT_THROW(c.left.input->readBytes(data, -1), BufferSizeExceededException);
    EXPECT_THROW(c.left.input->readSomeBytes(data, -1), BufferSizeExceededException);
    EXPECT_THROW(c.left.input->skipBytes(-1), BufferSizeExceededException);
    c.left.input->closeInput();
    EXPECT_THROW(c.left.input->readSomeBytes(data, 1), NotConnectedException);
    EXPECT_THROW(c.left.input->available(), NotConnectedException);
  }
  {
    // The peer is gone: the write fails as the stream's exception, no SIGPIPE.
    Connected c;
    c.right = host::SocketStream();
    EXPECT_THROW(c.left.output->writeBytes(bytesOf("nobody")), NotConnectedException);
  }
  {
    // A receive timeout on the socket ends a waiting read with IOException.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    timeval shortly{0, 10 * 1000};
    ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &shortly, sizeof shortly), 0);
    host::SocketStream s = host::adoptSocket(fds[0]);
    Sequence<BYTE> data;
    EXPECT_THROW(s.input->readBytes(data, 1), IOException);
    close(fds[1]);
  }
  {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_THROW(host::adoptSocket(fds[0]), IOException);  // not a socket; closed by it
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    close(fds[1]);
  }
  EXPECT_THROW(host::adoptSocket(-1), IOException);
}

TEST(SocketStream, ConnectReachesAListeningUnixSocket) {
  std::string folder = ::testing::TempDir() + "stm-socket-XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string path = folder + "/listening";
  int listener = listenUnix(path, 1);
  ASSERT_GE(listener, 0);

  host::SocketStream client = host::connectUnixSocket(path);
  host::SocketStream server = host::adoptSocket(accept(listener, nullptr, nullptr));
  client.output->writeBytes(bytesOf("ping"));
  Sequence<BYTE> data;
  EXPECT_EQ(server.input->readBytes(data, 4), 4);
  EXPECT_EQ(textOf(data), "ping");

  // Each failure names the path and what is wrong with it.
  const std::pair<std::string, std::string> kRefused[] = {
      {folder + "/nobody",
       "IOException: cannot connect to the socket (" + folder + "/nobody: No such file or directory)"},
      {std::string(200, 'x'), "IOException: cannot connect to the socket (" + std::string(200, 'x') +
                                  ": the path has 200 bytes, at most 107 fit)"},
      {"", "IOException: cannot connect to the socket (the path is empty)"},
  };
  for (const auto& [target, message] : kRefused) {
    try {
      host::connectUnixSocket(target);
      ADD_FAILURE() << "connected to " << target;
    } catch (const IOException& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  close(listener);
  std::filesystem::remove_all(folder);
}

// The graph leaves this process through a socket and is read by another one:
// the child writes it through object output -> markable output -> socket, the
// parent reads it through socket -> markable input -> object input.
TEST(SocketStream, AGraphGoesFromOneProcessToAnother) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    int status = 1;
    try {
      LoadedHost h;
      host::SocketStream socket = host::adoptSocket(fds[1]);
      writeGraph(h, socket.output, makeGraph(h));
      status = 0;
    } catch (...) {
    }
    _exit(status);  // no test teardown and no exit handlers in the child
  }
  close(fds[1]);
  {
    LoadedHost h;
    host::SocketStream socket = host::adoptSocket(fds[0]);
    expectGraph(readGraph(h, socket.input));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writing process failed: " << status;
}

}  // namespace
}  // namespace streamtest
