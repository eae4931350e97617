// The transit component's module: the classes of its two persistable
// services, and the four entry points through which a host registers them and
// obtains their factories, defined from the module's service table.
//
// Record data of a station: its name (string) and zone (long). Of a line: its
// name, the count of its stops (long), then one object record per stop; a
// station that several lines call at is written once and comes back as one
// object.
#include <vector>

#include "component/component.h"
#include "tarn/implementation.h"
#include "transit.h"

using namespace tarn;

namespace transit {
namespace {

class OStation : public XPersistObject, public XStation, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  // Answers each interface of the class, then what OWeakObject answers.
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XPersistObject, XStation>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  OUString getServiceName() override { return OUString(kStationService); }
  void write(const XObjectOutputStreamRef& stream) override {
    stream->writeUTF(name_);
    stream->writeLong(zone_);
  }
  void read(const XObjectInputStreamRef& stream) override {
    name_ = stream->readUTF();
    zone_ = stream->readLong();
  }

  OUString getName() override { return name_; }
  void setName(const OUString& name) override { name_ = name; }
  INT32 getZone() override { return zone_; }
  void setZone(INT32 zone) override { zone_ = zone; }

 private:
  OUString name_;
  INT32 zone_ = 1;
};

class OLine : public XPersistObject, public XLine, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XPersistObject, XLine>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  OUString getServiceName() override { return OUString(kLineService); }
  // A stop written before, by this line or another, goes as a back reference.
  void write(const XObjectOutputStreamRef& stream) override {
    stream->writeUTF(name_);
    stream->writeLong(static_cast<INT32>(stops_.size()));
    for (const XPersistObjectRef& station : stops_) stream->writeObject(station);
  }
  // The count comes from the data: refuse a negative one, and grow as stops
  // arrive rather than reserving what the count claims.
  void read(const XObjectInputStreamRef& stream) override {
    name_ = stream->readUTF();
    const INT32 count = stream->readLong();
    if (count < 0) throw WrongFormatException(OUString(u"negative stop count"), XInterfaceRef());
    stops_.clear();
    for (INT32 i = 0; i < count; ++i) stops_.push_back(readStop(stream));
  }

  OUString getName() override { return name_; }
  void setName(const OUString& name) override { name_ = name; }
  INT32 getStopCount() override { return static_cast<INT32>(stops_.size()); }
  XPersistObjectRef getStop(INT32 index) override { return stops_.at(static_cast<size_t>(index)); }
  void addStop(const XPersistObjectRef& station) override { stops_.push_back(station); }

 private:
  // One stop, or an empty place for a station that this reader cannot have.
  // A record that the reader passes over whole (its service is refused by
  // an allow-list or not loaded) raises WrongFormatException with the stream
  // standing at the next record, so the line keeps the place empty and reads
  // on; a later back reference to that station gives an empty reference too.
  // Any other failure inside the record leaves the stream refusing, and the
  // next read (or the end of this record) fails the whole line.
  static XPersistObjectRef readStop(const XObjectInputStreamRef& stream) {
    try {
      return stream->readObject();
    } catch (const WrongFormatException&) {
      return XPersistObjectRef();
    }
  }

  OUString name_;
  std::vector<XPersistObjectRef> stops_;
};

// The module's service table: one row per class, in the order in which the
// module registers them.
const component::ServiceRow kStationRow{kStationImplementation, kStationService, &component::createInstance<OStation>};
const component::ServiceRow kLineRow{kLineImplementation, kLineService, &component::createInstance<OLine>};
const component::ServiceRow* const kServices[] = {&kStationRow, &kLineRow};

// No smart lookup; the version record: build time and date, two version
// numbers and a letter.
const component::ModuleDescription kTransitModule{kServices, {}, {"09:30:00", "Jan 12 2026", "1", 'a', "0"}};

}  // namespace
}  // namespace transit

STM_COMPONENT_ENTRY_POINTS(transit::kTransitModule)
