// persistable: a persistable component of one's own. A task has a title, a
// done flag and sub-tasks; a task may be the sub-task of several others. The
// program registers the task's factory with the host's service manager, builds
// a graph of tasks with a shared sub-task, keeps it in a file through
// object output -> markable output -> file, and reads it back through
// file -> markable input -> object input, which creates every task anew
// through the service manager by its service name.
//
// Build with stm as a part of the build: cmake -S . -B build -DSTM_SOURCE_DIR=<stm checkout>
#include <cstdio>
#include <string>
#include <vector>

#include "host/allow_list.h"     // host::OAllowList, createAllowListedObjectInputStream
#include "host/closing_chain.h"  // host::ClosingChain
#include "host/file_stream.h"    // host::openFileOutputStream, host::openFileInputStream
#include "host/host.h"
#include "host/text.h"            // toUtf8
#include "tarn/implementation.h"  // answerQuery
#include "tarn/streams.h"
#include "tarn/weak_object.h"

using namespace tarn;

namespace {

// The task's own interface. Other components know a task by this interface,
// XPersistObject and its service name, never by its class.
class XTask : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XTask, "com.example.todo")  // the full name com.example.todo.XTask
  virtual OUString getTitle() = 0;
  virtual void setTitle(const OUString& title) = 0;
  virtual bool isDone() = 0;
  virtual void setDone(bool done) = 0;
  virtual INT32 getSubTaskCount() = 0;
  virtual XPersistObjectRef getSubTask(INT32 index) = 0;
  virtual void addSubTask(const XPersistObjectRef& task) = 0;

 protected:
  ~XTask() = default;
};
using XTaskRef = Reference<XTask>;

const char16_t kTaskService[] = u"com.example.todo.Task";
const char16_t kTaskImplementation[] = u"com.example.todo.comp.Task";

class OTask : public XPersistObject, public XTask, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  // Answers each interface of the class, then what OWeakObject answers.
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XPersistObject, XTask>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  OUString getServiceName() override { return OUString(kTaskService); }
  // The record's data: title, done, the count of sub-tasks, one object
  // record per sub-task. A sub-task written before comes as a back reference.
  void write(const XObjectOutputStreamRef& stream) override {
    stream->writeUTF(title_);
    stream->writeBoolean(done_ ? 1 : 0);
    stream->writeLong(static_cast<INT32>(subTasks_.size()));
    for (const XPersistObjectRef& task : subTasks_) stream->writeObject(task);
  }
  // Reads what write wrote, in the same order. The count comes from the
  // file: refuse a negative one, and grow as sub-tasks arrive rather than
  // reserving what the count claims.
  void read(const XObjectInputStreamRef& stream) override {
    title_ = stream->readUTF();
    done_ = stream->readBoolean() != 0;
    INT32 count = stream->readLong();
    if (count < 0) throw WrongFormatException(OUString(u"negative sub-task count"), XInterfaceRef());
    subTasks_.clear();
    for (INT32 i = 0; i < count; ++i) subTasks_.push_back(stream->readObject());
  }

  OUString getTitle() override { return title_; }
  void setTitle(const OUString& title) override { title_ = title; }
  bool isDone() override { return done_; }
  void setDone(bool done) override { done_ = done; }
  INT32 getSubTaskCount() override { return static_cast<INT32>(subTasks_.size()); }
  XPersistObjectRef getSubTask(INT32 index) override { return subTasks_.at(static_cast<size_t>(index)); }
  void addSubTask(const XPersistObjectRef& task) override { subTasks_.push_back(task); }

 private:
  OUString title_;
  bool done_ = false;
  std::vector<XPersistObjectRef> subTasks_;
};

// The factory's create function: a new task, counted from here on.
XInterfaceRef createTask(const XMultiServiceFactoryRef&) { return XInterfaceRef(static_cast<OWeakObject*>(new OTask)); }

XTaskRef newTask(host::Host& host, const char16_t* title, bool done) {
  XTaskRef task = host.create<XTask>(kTaskService);
  task->setTitle(OUString(title));
  task->setDone(done);
  return task;
}

bool roundTrip(host::Host& host, const host::OModule& streams, const std::string& path) {
  // "release" needs "tests" and "notes"; "notes" also needs "tests".
  XTaskRef tests = newTask(host, u"run the tests", true);
  XTaskRef notes = newTask(host, u"write the notes", false);
  notes->addSubTask(XPersistObjectRef(tests, kQuery));
  XTaskRef release = newTask(host, u"release", false);
  release->addSubTask(XPersistObjectRef(tests, kQuery));
  release->addSubTask(XPersistObjectRef(notes, kQuery));

  // object output -> markable output -> file. kReplace: the old file stays
  // until the new one is complete, whatever happens before.
  XObjectOutputStreamRef out = host.create<XObjectOutputStream>(u"com.brix.quill.io.ObjectOutputStream");
  XOutputStreamRef marks = host.create<XOutputStream>(u"com.brix.quill.io.MarkableOutputStream");
  // Closes the chain when the scope ends; an exception abandons it instead.
  host::ClosingChain<XObjectOutputStream> chain(out);
  XActiveDataSourceRef(out, kQuery)->setOutputStream(marks);
  XActiveDataSourceRef(marks, kQuery)->setOutputStream(host::openFileOutputStream(path, host::FileMode::kReplace));
  chain->writeObject(XPersistObjectRef(release, kQuery));
  chain.close();  // closeOutput: delivers the bytes and replaces the file, or throws why not

  // file -> markable input -> object input. The file is data from outside, so
  // the reader may create tasks and nothing else, and at most 1000 of them.
  host::OAllowList allowed(host.serviceFactory(), {OUString(kTaskService)}, {.perStream = 1000});
  XObjectInputStreamRef in = host::createAllowListedObjectInputStream(streams, host.serviceManager(), allowed);
  XInputStreamRef unmarks = host.create<XInputStream>(u"com.brix.quill.io.MarkableInputStream");
  XActiveDataSinkRef(unmarks, kQuery)->setInputStream(host::openFileInputStream(path));
  XActiveDataSinkRef(in, kQuery)->setInputStream(unmarks);
  XTaskRef back(in->readObject(), kQuery);  // a new task, made by the factory
  in->closeInput();

  if (!back.is() || back == release || back->getSubTaskCount() != 2) return false;
  XTaskRef backTests(back->getSubTask(0), kQuery);
  XTaskRef backNotes(back->getSubTask(1), kQuery);
  if (!backTests.is() || !backNotes.is()) return false;
  bool shared = XTaskRef(backNotes->getSubTask(0), kQuery) == backTests;
  std::printf("read back \"%s\" with %d sub-tasks; \"%s\" is done: %s; shared once: %s\n",
              host::toUtf8(back->getTitle()).c_str(), back->getSubTaskCount(),
              host::toUtf8(backTests->getTitle()).c_str(), backTests->isDone() ? "yes" : "no", shared ? "yes" : "no");
  return backTests->isDone() && !backNotes->isDone() && shared;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "tasks.bin";
  try {
    host::Host host;
    // A bare file name: looked for in the module folders, the last of them
    // lib/stm/modules where `cmake --install` put it (STM_MODULE_DIR or
    // host::setModuleFolder name a folder to search first). The module is
    // kept for the allow-listed reader.
    const host::OModule& streams = host.loadModule(host::kStreamModule);
    // Registers the task's factory, so that an object input stream can create
    // tasks by service name. (A component in a module of its own registers
    // through its entry points instead: see samples/.)
    OUString service(kTaskService);
    host.serviceManager()->insertFactory(
        service, createSingleFactory(host.serviceFactory(), OUString(kTaskImplementation), &createTask,
                                     Sequence<OUString>(&service, 1)));
    return roundTrip(host, streams, path) ? 0 : 1;
  } catch (const plin::OBaseException& e) {
    std::fprintf(stderr, "persistable: %s\n", e.what());
    return 1;
  }
}
