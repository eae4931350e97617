// An allow-list for reading data that is not trusted.
//
// An object input stream creates every object that a record names through the
// service manager it was made with, and runs that object's read on the data.
// OAllowList narrows this down: each stream factory it hands out is a service
// manager that creates, through the manager it wraps, only the service names
// that it was given. For any other name it returns an empty reference, so the
// object input stream passes the record over as an unknown service
// (WrongFormatException after the whole record) and the next record is read
// as usual; the wrapped manager is never asked for that name. The stream
// factories offer XCreationRefusal, so the reader's cause says that the
// name is not on the allow-list, where a name that no factory is registered
// for says that instead.
//
// Limits: a stream factory creates at most `perStream` objects, and all the
// stream factories of one allow-list together at most `total`. Only objects
// made count: an allowed name that the wrapped manager does not create (it
// returns an empty reference, which the reader passes over like a name off
// the list, or it throws) takes nothing from either limit. The call for an
// allowed name that would go beyond a limit throws IOException "allow-list:
// more objects than its limit" (the limit and the name, quoted, in its cause) instead of creating
// the object, and
// so does every later call for an allowed name of that stream factory (and,
// for `total`, of every stream factory of the allow-list); names off the list
// still get an empty reference. A reader that reaches its budget is reading
// data it did not expect: the object input stream lets the exception through
// mid-record and then refuses every read until it is chained anew, so stop
// reading and release the chain.
//
// Thread-safety: an OAllowList and its stream factories may be used from any
// thread; the counts are atomic. Calls that race may see a limit reached by a
// creation that then fails and gives its place back; no limit is ever passed.
// The wrapped manager must be thread-safe if several threads read through
// factories of one allow-list.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/api.h"
#include "host/module_loader.h"
#include "host/service_manager.h"
#include "tarn/streams.h"

namespace host {

// No limit.
inline constexpr int64_t kUnlimitedObjects = -1;

struct ObjectLimits {
  int64_t perStream = kUnlimitedObjects;  // objects one stream factory creates
  int64_t total = kUnlimitedObjects;      // objects all stream factories of one allow-list create
};

// What the stream factories of one allow-list have done so far.
struct AllowListCounts {
  int64_t created = 0;    // objects created through the wrapped manager
  int64_t refused = 0;    // names not on the list, answered with an empty reference
  int64_t overLimit = 0;  // calls refused with IOException because a limit was reached
  int64_t failed = 0;     // allowed names that the wrapped manager did not create
};

class HOST_API OAllowList {
 public:
  // The allow-list of `services` over `inner`. Names compare exactly, code
  // unit by code unit. Throws IllegalArgumentException when `inner` is empty
  // or a limit is below -1.
  OAllowList(const tarn::XMultiServiceFactoryRef& inner, const std::vector<tarn::OUString>& services,
             ObjectLimits limits = {});

  // A new service manager for one stream, with a per-stream count of its own
  // and a share of the total. getAvailableServiceNames of it lists the allowed
  // names that `inner` offers.
  tarn::XMultiServiceFactoryRef newStreamFactory() const;

  AllowListCounts counts() const;

  struct State;  // shared with the stream factories

 private:
  std::shared_ptr<State> state_;
};

// A new object of the service `serviceName`, made with `serviceManager` as the
// manager that it keeps and uses, instead of the manager it is registered
// with. The implementation is the one that `registered` holds a factory for
// (found through that factory's XServiceInfo); `module` makes the object.
// Returns an empty reference when `registered` has no factory for the name or
// `module` does not know its implementation. Exceptions of the module pass
// through.
HOST_API tarn::XInterfaceRef createInstanceWithManager(const OModule& module, const OServiceManagerRef& registered,
                                                       const tarn::OUString& serviceName,
                                                       const tarn::XMultiServiceFactoryRef& serviceManager);

// A new object input stream of `module` (the service
// "com.brix.quill.io.ObjectInputStream" registered with `registered`) that
// creates objects only through a new stream factory of `allowList`. Throws
// IOException when the module offers no object input stream.
HOST_API tarn::XObjectInputStreamRef createAllowListedObjectInputStream(const OModule& module,
                                                                        const OServiceManagerRef& registered,
                                                                        const OAllowList& allowList);

}  // namespace host
