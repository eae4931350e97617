// FileMode::kReplace: a save that replaces its file whole. The old file stays
// until closeOutput has put the new one in its place, through every failure
// before that: a stream released unclosed, a full disk at any call, a writer
// killed at any moment. The permissions stay; temporaries of dead writers
// are removed by the next save.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "failing_calls.h"
#include "graph.h"
#include "host/closing_chain.h"
#include "host/file_stream.h"
#include "support/temp_folder.h"

namespace streamtest {
namespace {

using testing::HasSubstr;
using testing::Not;

class ReplaceTest : public stm::test::TempFolderTest {
 protected:
  void writeFile(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  // The names in the folder besides `keep`.
  std::vector<std::string> others(const std::string& keep) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename() != keep) names.push_back(entry.path().filename());
    }
    return names;
  }
  static mode_t modeOf(const std::string& file) {
    struct stat info {};
    EXPECT_EQ(stat(file.c_str(), &info), 0);
    return info.st_mode & 07777;
  }
};

TEST_F(ReplaceTest, TheOldFileStaysUntilCloseOutputPutsTheNewOneInItsPlace) {
  const std::string file = path("document");
  writeFile(file, "the old document");
  XOutputStreamRef out = host::openFileOutputStream(file, host::FileMode::kReplace);
  out->writeBytes(bytesOf(std::string(100 * 1024, 'n')));  // more than is held: written to the temporary
  out->writeBytes(bytesOf("ew"));
  out->flush();
  EXPECT_EQ(contents(file), "the old document");
  std::vector<std::string> temporaries = others("document");
  ASSERT_EQ(temporaries.size(), 1u);
  EXPECT_THAT(temporaries[0], testing::StartsWith(".document.stm-save-"));
  out->closeOutput();
  EXPECT_EQ(contents(file), std::string(100 * 1024, 'n') + "ew");
  EXPECT_THAT(others("document"), testing::IsEmpty());
  out->closeOutput();  // again: nothing
  EXPECT_THROW(out->writeBytes(bytesOf("late")), NotConnectedException);

  // A file that did not exist is made.
  XOutputStreamRef fresh = host::openFileOutputStream(path("fresh"), host::FileMode::kReplace);
  fresh->writeBytes(bytesOf("new"));
  fresh->closeOutput();
  EXPECT_EQ(contents(path("fresh")), "new");
}

TEST_F(ReplaceTest, TheOldFilesPermissionsStayANewFileGetsTheUmasks) {
  const std::string file = path("document");
  writeFile(file, "old");
  ASSERT_EQ(chmod(file.c_str(), 0604), 0);
  mode_t mask = umask(022);
  for (const char* name : {"document", "new"}) {
    XOutputStreamRef out = host::openFileOutputStream(path(name), host::FileMode::kReplace);
    out->writeBytes(bytesOf("new"));
    out->closeOutput();
  }
  umask(mask);
  EXPECT_EQ(modeOf(file), 0604u);
  EXPECT_EQ(modeOf(path("new")), 0644u);
}

TEST_F(ReplaceTest, AStreamReleasedUnclosedLeavesTheOldFileAndNoTemporary) {
  const std::string file = path("document");
  writeFile(file, "the old document");
  {
    XOutputStreamRef out = host::openFileOutputStream(file, host::FileMode::kReplace);
    out->writeBytes(bytesOf(std::string(100 * 1024, 'x')));
  }
  EXPECT_EQ(contents(file), "the old document");
  EXPECT_THAT(others("document"), testing::IsEmpty());
}

TEST_F(ReplaceTest, WhatCannotBeReplacedFailsAtOpenNamingThePathAndTheReason) {
  const std::string readOnly = path("read-only");
  writeFile(readOnly, "kept");
  ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
  const std::string missing = path("no/such/folder/file");
  struct Case {
    std::string target;
    std::string cause;
  };
  std::vector<Case> cases = {
      {folder, folder + ": Is a directory"},
      {folder + "/", folder + "/: Is a directory"},
      {missing, missing + ": No such file or directory"},
  };
  // Root writes whatever the permissions say.
  if (geteuid() != 0) cases.push_back({readOnly, readOnly + ": Permission denied"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    try {
      host::openFileOutputStream(c.target, host::FileMode::kReplace);
      ADD_FAILURE() << "opened";
    } catch (const IOException& e) {
      EXPECT_EQ(host::toUtf8(e.Message), "cannot open the file");
      EXPECT_EQ(e.Cause, c.cause);
    }
  }
  EXPECT_EQ(contents(readOnly), "kept");
}

// A temporary whose writer is gone (no flock on it) is removed by the next
// save of the same file; one whose writer still writes, and those of other
// files, are not.
TEST_F(ReplaceTest, TheNextSaveRemovesTheTemporariesOfDeadWriters) {
  const std::string file = path("document");
  writeFile(file, "old");
  writeFile(path(".document.stm-save-999999-0"), "left by a killed writer");
  writeFile(path(".other.stm-save-999999-0"), "another file's");
  XOutputStreamRef live = host::openFileOutputStream(file, host::FileMode::kReplace);
  XOutputStreamRef next = host::openFileOutputStream(file, host::FileMode::kReplace);
  std::vector<std::string> left = others("document");
  EXPECT_EQ(left.size(), 3u);  // the other file's and the two live ones
  EXPECT_EQ(std::count(left.begin(), left.end(), ".document.stm-save-999999-0"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), ".other.stm-save-999999-0"), 1);
  next->writeBytes(bytesOf("second"));
  next->closeOutput();
  live->writeBytes(bytesOf("first"));
  live->closeOutput();  // the last close wins
  EXPECT_EQ(contents(file), "first");
  EXPECT_THAT(others("document"), testing::ElementsAre(".other.stm-save-999999-0"));
}

// A full disk at every call of a save through the library's chain, held by a
// ClosingChain: the old document survives whole and the error says why.
TEST_F(ReplaceTest, ADiskFullAnywhereInASaveLeavesTheOldDocument) {
  const std::string file = path("document");
  const std::string old = "the old document";
  LoadedHost h;
  std::string saved;
  {
    writeFile(file, old);
    XObjectOutputStreamRef objects = h.create<XObjectOutputStream>(u"com.brix.quill.io.ObjectOutputStream");
    XOutputStreamRef markable = h.create<XOutputStream>(u"com.brix.quill.io.MarkableOutputStream");
    XActiveDataSourceRef(objects, kQuery)->setOutputStream(markable);
    XActiveDataSourceRef(markable, kQuery)->setOutputStream(host::openFileOutputStream(file, host::FileMode::kReplace));
    host::ClosingChain<XObjectOutputStream> chain(objects);
    chain->writeObject(makeGraph(h));
    chain.close();
    saved = contents(file);
  }
  FailingCalls calls;
  const FaultKind& full = kFaultKinds[3];
  ASSERT_EQ(full.error, ENOSPC);
  int points = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("ENOSPC at call " + std::to_string(nth));
    writeFile(file, old);
    std::string failure;  // what(): the message and the cause
    std::string message;
    std::string cause;
    calls.arm(full, nth);
    try {
      XObjectOutputStreamRef objects = h.create<XObjectOutputStream>(u"com.brix.quill.io.ObjectOutputStream");
      XOutputStreamRef markable = h.create<XOutputStream>(u"com.brix.quill.io.MarkableOutputStream");
      // Owned before it is chained: a file that cannot be opened leaves no chain behind.
      host::ClosingChain<XObjectOutputStream> chain(objects);
      XActiveDataSourceRef(objects, kQuery)->setOutputStream(markable);
      XActiveDataSourceRef(markable, kQuery)
          ->setOutputStream(host::openFileOutputStream(file, host::FileMode::kReplace));
      chain->writeObject(makeGraph(h));
      chain.close();
    } catch (const IOException& e) {
      failure = e.what();
      message = host::toUtf8(e.Message);
      cause = e.Cause;
    }
    calls.disarm();
    EXPECT_THAT(others("document"), testing::IsEmpty()) << "a temporary was left";
    if (!calls.fired()) {
      EXPECT_EQ(failure, "");
      EXPECT_TRUE(contents(file) == saved);
      break;
    }
    ++points;
    if (failure.empty()) {
      // The close of a descriptor that carries no bytes (the lock, the folder).
      EXPECT_TRUE(calls.harmless()) << "a full disk went unreported at " << callName(calls.firedOn());
      EXPECT_TRUE(contents(file) == saved);
      continue;
    }
    // The message names the call; the reason and the path are in the cause.
    EXPECT_THAT(message, testing::AnyOf(HasSubstr(" failed"), testing::Eq("cannot open the file"))) << failure;
    EXPECT_THAT(cause, HasSubstr("No space left on device")) << failure;
    EXPECT_THAT(cause, HasSubstr(file)) << failure;
    EXPECT_THAT(message, Not(HasSubstr(file))) << failure;
    if (cause.find("the new file is in place") == std::string::npos) {
      EXPECT_EQ(contents(file), old);
    } else {
      EXPECT_TRUE(contents(file) == saved);
    }
  }
  EXPECT_GT(points, 3);
  std::cout << "[ figures  ] a save through the chain, ENOSPC: " << points << " calls failed in turn\n";
}

// A writer process killed with SIGKILL at delays spread over a whole save,
// and beyond its end: the document is always the old one or the new one,
// whole. A killed writer may leave its temporary; the next save removes it.
TEST_F(ReplaceTest, AWriterKilledAnywhereLeavesTheOldDocumentOrTheNewOneWhole) {
  const std::string file = path("document");
  std::string old(3 * 1024 * 1024, '\0'), fresh(4 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>(i % 251);
  for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<char>(i % 241 + 7);
  auto save = [&] {
    XOutputStreamRef out = host::openFileOutputStream(file, host::FileMode::kReplace);
    for (size_t at = 0; at < fresh.size(); at += 48 * 1024) out->writeBytes(bytesOf(fresh.substr(at, 48 * 1024)));
    out->closeOutput();
  };
  // Runs a save in a child process; kills it after `delay` unless negative.
  auto saveInAChild = [&](std::chrono::microseconds delay) {
    pid_t child = fork();
    if (child == 0) {
      int status = 1;
      try {
        save();
        status = 0;
      } catch (...) {
      }
      _exit(status);  // no test teardown and no exit handlers in the child
    }
    EXPECT_GT(child, 0);
    if (delay.count() >= 0) {
      std::this_thread::sleep_for(delay);
      kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
  };

  // How long a whole save takes here, so that the kills spread over it.
  writeFile(file, old);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(saveInAChild(std::chrono::microseconds(-1)), 0);
  auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(contents(file) == fresh);

  constexpr int kKills = 120;
  int oldOnes = 0, newOnes = 0, partial = 0, leftovers = 0;
  for (int i = 0; i < kKills; ++i) {
    writeFile(file, old);
    // From at once to half again the whole save's time.
    saveInAChild(whole * 3 * i / (2 * kKills));
    std::string now = contents(file);
    if (now == old) {
      ++oldOnes;
    } else if (now == fresh) {
      ++newOnes;
    } else {
      ++partial;
      ADD_FAILURE() << "kill " << i << ": the document has " << now.size() << " bytes, neither old nor new";
    }
    // At most the killed writer's own: its save removed those of the kills before.
    size_t left = others("document").size();
    EXPECT_LE(left, 1u) << "kill " << i << ": temporaries of earlier kills stayed";
    leftovers += static_cast<int>(left);
  }
  std::cout << "[ figures  ] " << kKills << " kills over a save of " << whole.count() << " us: " << oldOnes
            << " old documents, " << newOnes << " new ones, " << partial
            << " partial; temporaries seen after kills: " << leftovers << "\n";
  EXPECT_EQ(partial, 0);
  EXPECT_GT(oldOnes, 0) << "no kill landed before the rename";
  EXPECT_GT(newOnes, 0) << "no kill landed after the rename";
  // The next save removes every temporary that a killed writer left.
  save();
  EXPECT_TRUE(contents(file) == fresh);
  EXPECT_THAT(others("document"), testing::IsEmpty());
}

}  // namespace
}  // namespace streamtest
