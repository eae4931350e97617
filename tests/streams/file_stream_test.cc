// The host's file streams: what reaches the file and when, reading back,
// the errors of each operation, and a graph kept in a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "graph.h"
#include "host/file_stream.h"
#include "support/temp_folder.h"

namespace streamtest {
namespace {

using testing::HasSubstr;

// Drives the host's file streams against real files in the test's temporary folder, and against
// /dev/full for writes that cannot succeed. Output tests write through a stream and then compare
// the file by a separate read with contents(). Input tests start from a file made by writeFile, so
// they do not depend on the output stream. Failures are checked by exception kind, fixed message
// and cause, and the last test sends a whole object graph out and back through the chains of
// graph.h.
class FileStreamTest : public stm::test::TempFolderTest {
 protected:
  // The temporary ofstream is destroyed at the end of the statement, so the text is in the file
  // before a test opens it. An existing file is emptied first.
  void writeFile(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
};

TEST_F(FileStreamTest, FlushAndCloseReachTheFileCreateEmptiesAndAppendAdds) {
  const std::string file = path("data");
  XOutputStreamRef out = host::openFileOutputStream(file);
  out->writeBytes(bytesOf("one "));
  out->writeBytes(bytesOf("two"));
  out->flush();
  // The stream is still open here, so the bytes can only have arrived through the flush, not
  // through a close.
  EXPECT_EQ(contents(file), "one two");
  out->writeBytes(bytesOf("!"));
  out->closeOutput();
  EXPECT_EQ(contents(file), "one two!");
  out->closeOutput();  // again: nothing

  XOutputStreamRef more = host::openFileOutputStream(file, host::FileMode::kAppend);
  more->writeBytes(bytesOf(" three"));
  more->closeOutput();
  EXPECT_EQ(contents(file), "one two! three");

  // The file holds 14 bytes and only 3 are written. If opening did not empty it, the result would
  // be "new two! three".
  XOutputStreamRef anew = host::openFileOutputStream(file, host::FileMode::kCreate);
  anew->writeBytes(bytesOf("new"));
  anew->closeOutput();
  EXPECT_EQ(contents(file), "new");
}

TEST_F(FileStreamTest, WritesLargerThanTheBufferArriveWholeAndInOrder) {
  const std::string file = path("large");
  std::string big(200 * 1024, '\0');
  // The i / 251 term breaks the 256-byte period that i * 7 alone would have: index 0 gives 0 and
  // index 256 gives 1. A block that is moved, lost or doubled therefore shows in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  XOutputStreamRef out = host::openFileOutputStream(file);
  // These ten bytes are still held when the large write comes, so they must go out ahead of it.
  // The three writes are 10, 102400 and 102390 bytes.
  out->writeBytes(bytesOf(big.substr(0, 10)));
  out->writeBytes(bytesOf(big.substr(10, 100 * 1024)));  // more than is held at once
  out->writeBytes(bytesOf(big.substr(10 + 100 * 1024)));
  out->closeOutput();
  EXPECT_EQ(contents(file), big);
}

TEST_F(FileStreamTest, ReadsDeliverWhatWasAskedUntilTheFileEnds) {
  const std::string file = path("text");
  writeFile(file, "abcdefghij");
  XInputStreamRef in = host::openFileInputStream(file);
  Sequence<BYTE> data;
  EXPECT_EQ(in->available(), 10);
  EXPECT_EQ(in->readBytes(data, 3), 3);
  EXPECT_EQ(textOf(data), "abc");
  EXPECT_EQ(in->available(), 7);
  // Skipping moves the same position that reads use: "abc" is taken, "de" is skipped, so the next
  // two bytes are "fg" and three remain.
  in->skipBytes(2);
  EXPECT_EQ(in->readSomeBytes(data, 2), 2);
  EXPECT_EQ(textOf(data), "fg");
  EXPECT_EQ(in->readBytes(data, 0), 0);
  // More than is left: the rest, short; a huge count allocates nothing up front.
  EXPECT_EQ(in->readBytes(data, INT_MAX), 3);
  EXPECT_EQ(textOf(data), "hij");
  EXPECT_EQ(in->available(), 0);
  EXPECT_EQ(in->readBytes(data, 4), 0);
  // At the end readBytes empties the sequence, unlike readSomeBytes below. A caller must go by the
  // returned count, not by what data holds.
  EXPECT_EQ(data.getLen(), 0);
  // At the end readSomeBytes returns 0 and leaves data as it was.
  data = bytesOf("kept");
  EXPECT_EQ(in->readSomeBytes(data, 4), 0);
  EXPECT_EQ(textOf(data), "kept");
  in->skipBytes(5);  // past the end: stops there
  in->closeInput();
  in->closeInput();  // again: nothing
}

TEST_F(FileStreamTest, EachSideAnswersOnlyItsOwnInterface) {
  writeFile(path("f"), "x");
  XOutputStreamRef out = host::openFileOutputStream(path("g"));
  XInputStreamRef in = host::openFileInputStream(path("f"));
  // A query for an interface that the object lacks gives an empty reference rather than an
  // exception, so is() is the test.
  EXPECT_FALSE(XInputStreamRef(out, kQuery).is());
  EXPECT_FALSE(XOutputStreamRef(in, kQuery).is());
  EXPECT_FALSE(XConnectableRef(out, kQuery).is());
  EXPECT_TRUE(XOutputStreamRef(out, kQuery) == out);
  out->closeOutput();
}

// Which exception kind each misuse or failing call gives, never silence, a
// fixed message that says what went wrong, and a cause that names the file
// and the values.
TEST_F(FileStreamTest, FailuresRaiseTheStreamExceptions) {
  writeFile(path("present"), "abc");
  struct Case {
    const char* what;
    // Held as a function so that the exception is raised inside the loop's try, not while the
    // table is built.
    std::function<void()> call;
    const char* kind;
    // Compared as a prefix, so an entry may stop early: the /dev/full one ends before the system's
    // reason.
    std::string message;  // "message (cause)", as what() shows them
  };
  const std::string missing = path("missing");
  const std::string noFolder = path("no/such/folder/file");
  const std::string present = path("present");
  const std::string written = path("w");
  const Case cases[] = {
      {"opening a missing file", [&] { host::openFileInputStream(missing); }, "IOException",
       "cannot open the file (" + missing + ": No such file or directory)"},
      {"opening a folder for reading", [&] { host::openFileInputStream(folder); }, "IOException",
       "cannot open the file (" + folder + ": Is a directory)"},
      {"creating a file in a missing folder", [&] { host::openFileOutputStream(noFolder); }, "IOException",
       "cannot open the file (" + noFolder + ": No such file or directory)"},
      {"writing after closeOutput",
       [&] {
         XOutputStreamRef out = host::openFileOutputStream(path("w"));
         out->closeOutput();
         out->writeBytes(bytesOf("late"));
       },
       "NotConnectedException", "the output is closed (" + written + ")"},
      {"flushing after closeOutput",
       [&] {
         XOutputStreamRef out = host::openFileOutputStream(path("w"));
         out->closeOutput();
         out->flush();
       },
       "NotConnectedException", "the output is closed (" + written + ")"},
      {"reading after closeInput",
       [&] {
         XInputStreamRef in = host::openFileInputStream(path("present"));
         in->closeInput();
         Sequence<BYTE> data;
         in->readBytes(data, 1);
       },
       "NotConnectedException", "the input is closed (" + present + ")"},
      {"available after closeInput",
       [&] {
         XInputStreamRef in = host::openFileInputStream(path("present"));
         in->closeInput();
         in->available();
       },
       "NotConnectedException", "the input is closed (" + present + ")"},
      {"a negative count",
       [&] {
         Sequence<BYTE> data;
         host::openFileInputStream(path("present"))->readBytes(data, -1);
       },
       "BufferSizeExceededException", "negative count (" + present + ": -1)"},
      {"a negative skip", [&] { host::openFileInputStream(path("present"))->skipBytes(-1); },
       "BufferSizeExceededException", "negative count (" + present + ": -1)"},
      // The device that is always full: the bytes are held, then cannot be written.
      {"a full device, reported at closeOutput",
       [&] {
         XOutputStreamRef out = host::openFileOutputStream("/dev/full");
         out->writeBytes(bytesOf("no room"));
         out->closeOutput();
       },
       "IOException", "write failed (/dev/full: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const IOException& e) {
      // The handler catches the common base; kindName tells the derived kinds apart.
      EXPECT_STREQ(e.kindName(), c.kind);
      // rfind with position 0 can match only at the very start, so a result of 0 means that what()
      // begins with the kind, a colon and the expected text.
      EXPECT_EQ(std::string(e.what()).rfind(std::string(c.kind) + ": " + c.message, 0), 0u) << e.what();
    }
  }
}

TEST_F(FileStreamTest, OpenFailureNamesThePathAndTheReason) {
  const std::string missing = path("missing");
  try {
    host::openFileInputStream(missing);
    FAIL() << "no exception";
  } catch (const IOException& e) {
    // Message and Cause are checked apart here, while the table above sees them joined by what().
    // The path and the reason belong in the cause.
    EXPECT_EQ(host::toUtf8(e.Message), "cannot open the file");
    EXPECT_NE(e.Cause.find(missing), std::string::npos) << e.Cause;
    EXPECT_NE(e.Cause.find("No such file"), std::string::npos) << e.Cause;
  }
}

TEST_F(FileStreamTest, AFailedCloseStillClosesTheStream) {
  XOutputStreamRef out = host::openFileOutputStream("/dev/full");
  out->writeBytes(bytesOf("no room"));
  EXPECT_THROW(out->closeOutput(), IOException);
  // The failed close leaves the stream closed, so a later write gets the closed-stream exception
  // and not the write failure again.
  EXPECT_THROW(out->writeBytes(bytesOf("x")), NotConnectedException);
  out->closeOutput();  // closed already: nothing more to report
}

TEST_F(FileStreamTest, AGraphGoesThroughAFileAndComesBack) {
  const std::string file = path("graph");
  LoadedHost h;
  // writeGraph closes the chain and with it the file, so the document is complete before it is
  // read back.
  writeGraph(h, host::openFileOutputStream(file), makeGraph(h));
  EXPECT_FALSE(contents(file).empty());
  expectGraph(readGraph(h, host::openFileInputStream(file)));
}

}  // namespace
}  // namespace streamtest
