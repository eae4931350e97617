// The sample persistable objects and their module's entry points, defined
// from the module's service table.
//
// Record data of a node: its value (long), its label (string) and its next
// object (an embedded object record). Of a group: the member count (long), then
// one object record per member. Reading refuses a negative member count.
#include <vector>

#include "component/component.h"
#include "samples/sample_interfaces.h"
#include "tarn/implementation.h"
#include "tarn/services.h"
#include "tarn/weak_object.h"

using namespace tarn;

namespace samples {
namespace {

class OSampleNode : public XPersistObject, public XSampleNode, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XPersistObject, XSampleNode>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  OUString getServiceName() override { return OUString(kNodeServiceName); }
  void write(const XObjectOutputStreamRef& stream) override {
    stream->writeLong(value_);
    stream->writeUTF(label_);
    stream->writeObject(next_);
  }
  void read(const XObjectInputStreamRef& stream) override {
    value_ = stream->readLong();
    label_ = stream->readUTF();
    next_ = stream->readObject();
  }

  INT32 getValue() override { return value_; }
  void setValue(INT32 value) override { value_ = value; }
  OUString getLabel() override { return label_; }
  void setLabel(const OUString& label) override { label_ = label; }
  XPersistObjectRef getNext() override { return next_; }
  void setNext(const XPersistObjectRef& next) override { next_ = next; }

 private:
  INT32 value_ = 0;
  OUString label_;
  XPersistObjectRef next_;
};

class OSampleGroup : public XPersistObject, public XSampleGroup, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XPersistObject, XSampleGroup>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  OUString getServiceName() override { return OUString(kGroupServiceName); }
  void write(const XObjectOutputStreamRef& stream) override {
    stream->writeLong(static_cast<INT32>(members_.size()));
    for (const XPersistObjectRef& m : members_) stream->writeObject(m);
  }
  void read(const XObjectInputStreamRef& stream) override {
    INT32 count = stream->readLong();
    if (count < 0) throw WrongFormatException(OUString(), XInterfaceRef());
    members_.clear();
    // The count comes from the stream: grow as members arrive, not up front.
    for (INT32 i = 0; i < count; ++i) members_.push_back(stream->readObject());
  }

  INT32 getCount() override { return static_cast<INT32>(members_.size()); }
  XPersistObjectRef getMember(INT32 index) override { return members_.at(static_cast<size_t>(index)); }
  void addMember(const XPersistObjectRef& member) override { members_.push_back(member); }
  void clear() override { members_.clear(); }

 private:
  std::vector<XPersistObjectRef> members_;
};

// The module's service table: one row per class.
const component::ServiceRow kNodeRow{kNodeImplementationName, kNodeServiceName,
                                     &component::createInstance<OSampleNode>};
const component::ServiceRow kGroupRow{kGroupImplementationName, kGroupServiceName,
                                      &component::createInstance<OSampleGroup>};
const component::ServiceRow* const kServices[] = {&kNodeRow, &kGroupRow};

// No smart lookup; the version record of the samples.
const component::ModuleDescription kSamplesModule{kServices, {}, {"00:00:00", "Jan 1 2026", "1", 'a', "1"}};

}  // namespace
}  // namespace samples

STM_COMPONENT_ENTRY_POINTS(samples::kSamplesModule)
