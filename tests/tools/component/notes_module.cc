// A component of a user's own, which stmtool knows nothing of: notes that
// link to other notes. The tool's tests load it with --module and read files
// of its objects.
//
// Record data of a note: its title (string), the count of its links (long),
// then one object record per link.
#include <vector>

#include "component/component.h"
#include "tarn/implementation.h"
#include "tarn/streams.h"
#include "tarn/weak_object.h"

using namespace tarn;

namespace notes {
namespace {

constexpr const char16_t* kNoteService = u"org.example.notes.Note";

class ONote : public XPersistObject, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XPersistObject>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  OUString getServiceName() override { return OUString(kNoteService); }
  void write(const XObjectOutputStreamRef& stream) override {
    stream->writeUTF(title_);
    stream->writeLong(static_cast<INT32>(links_.size()));
    for (const XPersistObjectRef& link : links_) stream->writeObject(link);
  }
  void read(const XObjectInputStreamRef& stream) override {
    title_ = stream->readUTF();
    INT32 count = stream->readLong();
    if (count < 0) throw WrongFormatException(OUString(u"negative link count"), XInterfaceRef());
    links_.clear();
    for (INT32 i = 0; i < count; ++i) links_.push_back(stream->readObject());
  }

 private:
  OUString title_;
  std::vector<XPersistObjectRef> links_;
};

const component::ServiceRow kNoteRow{u"org.example.notes.comp.Note", kNoteService, &component::createInstance<ONote>};
const component::ServiceRow* const kServices[] = {&kNoteRow};
const component::ModuleDescription kNotesModule{kServices, {}, {"00:00:00", "Jan 1 2026", "1", 'a', "1"}};

}  // namespace
}  // namespace notes

STM_COMPONENT_ENTRY_POINTS(notes::kNotesModule)
