// The interfaces of the transit component: what a program that uses it
// includes. Stations and lines are created through the service manager by
// their service names and reached through these interfaces and
// XPersistObject, never through a class; the classes live in the component's
// module (transit_module.cc).
//
// A station has a name and a fare zone. A line has a name and the stations it
// calls at, in order; several lines may call at the same station, and a place
// in a line may be empty (a station that a reader could not have).
//
// Version 2 of the component adds a station's count of platforms, reached
// through an interface of its own: an interface, once published, never
// changes, so what a version adds comes as a new one, which a module of
// version 1 does not answer.
#pragma once

#include "tarn/streams.h"

namespace transit {

inline constexpr const char16_t* kStationService = u"com.example.transit.Station";
inline constexpr const char16_t* kLineService = u"com.example.transit.Line";
inline constexpr const char16_t* kStationImplementation = u"com.example.transit.comp.Station";
inline constexpr const char16_t* kLineImplementation = u"com.example.transit.comp.Line";

class XStation : public tarn::XInterface {
 public:
  // The key comes from the full name com.example.transit.XStation.
  TARN_INTERFACE_IDENTITY(XStation, "com.example.transit")
  virtual tarn::OUString getName() = 0;
  virtual void setName(const tarn::OUString& name) = 0;
  virtual tarn::INT32 getZone() = 0;
  virtual void setZone(tarn::INT32 zone) = 0;

 protected:
  ~XStation() = default;
};
using XStationRef = tarn::Reference<XStation>;

class XLine : public tarn::XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XLine, "com.example.transit")
  virtual tarn::OUString getName() = 0;
  virtual void setName(const tarn::OUString& name) = 0;
  virtual tarn::INT32 getStopCount() = 0;
  // The station at `index`, or an empty reference for an empty place.
  // REQUIRES: 0 <= index < getStopCount().
  virtual tarn::XPersistObjectRef getStop(tarn::INT32 index) = 0;
  virtual void addStop(const tarn::XPersistObjectRef& station) = 0;

 protected:
  ~XLine() = default;
};
using XLineRef = tarn::Reference<XLine>;

// A station's count of platforms; kPlatformsNotKnown for a station read from
// data of version 1, which had no such field. Answered by version 2 and later.
inline constexpr tarn::INT32 kPlatformsNotKnown = 0;

class XPlatforms : public tarn::XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XPlatforms, "com.example.transit")
  virtual tarn::INT32 getPlatforms() = 0;
  virtual void setPlatforms(tarn::INT32 platforms) = 0;

 protected:
  ~XPlatforms() = default;
};
using XPlatformsRef = tarn::Reference<XPlatforms>;

}  // namespace transit
