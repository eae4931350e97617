// The transit component's module: the classes of its two persistable
// services, and the four entry points through which a host registers them and
// obtains their factories, defined from the module's service table.
//
// Record data of a station: the data version (short), its name (string), its
// zone (long) and, from version 2, its count of platforms (long). Of a line:
// the data version, its name, the count of its stops (long), then one object
// record per stop; a station that several lines call at is written once and
// comes back as one object.
//
// Versions. This file is built twice (CMakeLists.txt): as version 1, and with
// TRANSIT_VERSION=2 as version 2, whose stations append their platforms. Both
// register the same service names, so a process loads one or the other; each
// reads the documents of the other:
// - A version only appends fields at the end of an object's data, and every
//   object writes the version of its data first, so that a reader knows which
//   fields are there: version 2 reading data of version 1 finds version 1 and
//   fills in the platforms (kPlatformsNotKnown) instead of reading them.
// - Version 1 reading data of version 2 reads the fields it knows and returns;
//   the object input stream passes over what a read leaves unread of its
//   record, here the appended platforms, and the next record reads as usual.
// A version number cannot be added later (a reader could not tell the old
// data from the new), so it is there from version 1 on, in every class,
// whether or not the class has grown yet.
#include <vector>

#include "component/component.h"
#include "tarn/implementation.h"
#include "transit.h"

using namespace tarn;

namespace transit {
namespace {

#ifndef TRANSIT_VERSION
#define TRANSIT_VERSION 1
#endif
// The version of the data that this build writes, and the newest it knows.
constexpr INT16 kDataVersion = TRANSIT_VERSION;
static_assert(kDataVersion == 1 || kDataVersion == 2, "this file knows the data of versions 1 and 2");

// The version at the start of an object's data. Any version from 1 on is
// read: a newer one has appended fields that this build passes over.
INT16 readVersion(const XObjectInputStreamRef& stream) {
  const INT16 version = stream->readShort();
  if (version < 1)
    throw WrongFormatException(OUString(u"not a data version of the transit component"), XInterfaceRef());
  return version;
}

class OStation : public XPersistObject, public XStation, public XPlatforms, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  // Answers each interface of the class, then what OWeakObject answers.
  // XPlatforms came with version 2: version 1 does not answer it.
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    if (kDataVersion >= 2 && answerQuery<XPlatforms>(key, out, this)) return true;
    return answerQuery<XPersistObject, XStation>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  OUString getServiceName() override { return OUString(kStationService); }
  void write(const XObjectOutputStreamRef& stream) override {
    stream->writeShort(kDataVersion);
    stream->writeUTF(name_);
    stream->writeLong(zone_);
    if (kDataVersion >= 2) stream->writeLong(platforms_);  // appended in version 2
  }
  // Data of version 1 has no platforms: they are filled in as not known.
  // Data of a version newer than this build may hold more fields after the
  // ones read here; the object input stream passes over them.
  void read(const XObjectInputStreamRef& stream) override {
    const INT16 version = readVersion(stream);
    name_ = stream->readUTF();
    zone_ = stream->readLong();
    platforms_ = kDataVersion >= 2 && version >= 2 ? stream->readLong() : kPlatformsNotKnown;
  }

  OUString getName() override { return name_; }
  void setName(const OUString& name) override { name_ = name; }
  INT32 getZone() override { return zone_; }
  void setZone(INT32 zone) override { zone_ = zone; }
  INT32 getPlatforms() override { return platforms_; }
  void setPlatforms(INT32 platforms) override { platforms_ = platforms; }

 private:
  OUString name_;
  INT32 zone_ = 1;
  INT32 platforms_ = kPlatformsNotKnown;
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
    stream->writeShort(kDataVersion);
    stream->writeUTF(name_);
    stream->writeLong(static_cast<INT32>(stops_.size()));
    for (const XPersistObjectRef& station : stops_) stream->writeObject(station);
  }
  // The count comes from the data: refuse a negative one, and grow as stops
  // arrive rather than reserving what the count claims.
  void read(const XObjectInputStreamRef& stream) override {
    readVersion(stream);  // a line's fields are the same in every version so far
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
// numbers (the first is the data version) and a letter.
constexpr const char* kVersionText = kDataVersion == 1 ? "1" : "2";
const component::ModuleDescription kTransitModule{kServices, {}, {"09:30:00", "Jan 12 2026", kVersionText, 'a', "0"}};

}  // namespace
}  // namespace transit

STM_COMPONENT_ENTRY_POINTS(transit::kTransitModule)
