// host::ClosingChain: a chain that is written and flushed but never closed
// leaves nothing in its file; the owner closes it on every way out of its
// scope, reports a close that fails, and abandons the chain when the scope is
// left by an exception.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "graph.h"
#include "host/closing_chain.h"
#include "host/file_stream.h"
#include "support/temp_folder.h"

namespace streamtest {
namespace {

using testing::HasSubstr;

class ClosingChainTest : public stm::test::TempFolderTest {
 protected:
  // object output -> markable output -> `sink`, held by its head.
  XObjectOutputStreamRef chainTo(const XOutputStreamRef& sink) {
    XObjectOutputStreamRef objects = h.create<XObjectOutputStream>(u"com.brix.quill.io.ObjectOutputStream");
    XOutputStreamRef markable = h.create<XOutputStream>(u"com.brix.quill.io.MarkableOutputStream");
    XActiveDataSourceRef(objects, kQuery)->setOutputStream(markable);
    XActiveDataSourceRef(markable, kQuery)->setOutputStream(sink);
    return objects;
  }
  size_t entries() const { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {})); }

  LoadedHost h;
};

TEST_F(ClosingChainTest, AFlushDeliversNothingLeavingTheScopeDeliversTheDocument) {
  const std::string file = path("graph");
  {
    host::ClosingChain<XObjectOutputStream> chain(chainTo(host::openFileOutputStream(file)));
    chain->writeObject(makeGraph(h));
    chain->flush();
    // The markable output stream passes nothing on at flush: only a close delivers.
    EXPECT_EQ(contents(file), "");
  }
  EXPECT_NE(contents(file), "");
  expectGraph(readGraph(h, host::openFileInputStream(file)));
}

TEST_F(ClosingChainTest, CloseThrowsAFailedCloseTheDestructorReportsIt) {
  {
    host::ClosingChain<XObjectOutputStream> chain(chainTo(host::openFileOutputStream("/dev/full")));
    chain->writeObject(makeGraph(h));
    try {
      chain.close();
      ADD_FAILURE() << "the failed close was not reported";
    } catch (const IOException& e) {
      EXPECT_EQ(host::toUtf8(e.Message), "write failed");
      EXPECT_EQ(e.Cause, "/dev/full: No space left on device");
    }
    chain.close();  // holds nothing any more
  }
  std::vector<std::string> reported;
  {
    host::ClosingChain<XObjectOutputStream> chain(chainTo(host::openFileOutputStream("/dev/full")),
                                                  [&](const std::exception& e) { reported.push_back(e.what()); });
    chain->writeObject(makeGraph(h));
  }
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_THAT(reported[0], HasSubstr("No space left on device"));
  // The default handler: a line on standard error.
  testing::internal::CaptureStderr();
  {
    host::ClosingChain<XObjectOutputStream> chain(chainTo(host::openFileOutputStream("/dev/full")));
    chain->writeObject(makeGraph(h));
  }
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::StartsWith("stm: closing an output chain failed: IOException: write failed (/dev/full: No space "
                                  "left on device)"));
}

// An exception leaves the scope: the half-done save is not completed by a
// close, and the chain goes (the replacing file's temporary with it).
TEST_F(ClosingChainTest, LeavingByAnExceptionAbandonsTheChain) {
  const std::string file = path("document");
  std::ofstream(file, std::ios::binary) << "the old document";
  try {
    host::ClosingChain<XObjectOutputStream> chain(chainTo(host::openFileOutputStream(file, host::FileMode::kReplace)));
    chain->writeObject(makeGraph(h));
    EXPECT_EQ(entries(), 2u) << "the temporary beside the document";
    throw std::runtime_error("the application gave up");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(contents(file), "the old document");
  EXPECT_EQ(entries(), 1u) << "the abandoned chain kept its temporary";
}

// The file's close fails inside the markable stream's closeOutput, which then
// clears no link: the owner unchains the streams, so that the chain is freed.
TEST_F(ClosingChainTest, AFailedCloseAbandonsTheChainSoThatNothingStaysHeld) {
  XObjectOutputStreamRef objects = chainTo(host::openFileOutputStream("/dev/full"));
  XOutputStreamRef markable = XActiveDataSourceRef(objects, kQuery)->getOutputStream();
  host::ClosingChain<XObjectOutputStream> chain(objects);
  chain->writeObject(makeGraph(h));
  EXPECT_THROW(chain.close(), IOException);
  EXPECT_FALSE(XActiveDataSourceRef(objects, kQuery)->getOutputStream().is()) << "the head is still chained";
  EXPECT_FALSE(XActiveDataSourceRef(markable, kQuery)->getOutputStream().is())
      << "the markable stream is still chained";
}

}  // namespace
}  // namespace streamtest
