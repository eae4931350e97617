/*
 * Answers service queries from the object's ServiceClass and hands link changes to shared helpers,
 * passing them the member to update and this object.
 */
#include "frame/service_object.h"

namespace stm {

void OServiceObject::setPredecessor(const XConnectableRef& r) { linkPredecessor(predecessor, r, this); }

void OServiceObject::setSuccessor(const XConnectableRef& r) { linkSuccessor(successor, r, this); }

bool OServiceObject::supportsService(const OUString& serviceName) {
  const Sequence<OUString> names = getSupportedServiceNames();
  for (INT32 i = 0; i < names.getLen(); ++i) {
    const OUString& n = names[i];
    if (n.getLength() == serviceName.getLength() && n.compareTo(serviceName) == 0) return true;
  }
  return false;
}

Sequence<XIdlClassRef> OServiceObject::getIdlClasses() {
  GlobalMutexGuard guard;
  ClassDescriptionCache& cache = serviceClass.cache;
  if (!cache.created) {
    std::array<const InterfaceReflection*, 5> reflections{};
    INT32 count = 0;
    for (auto reflection : serviceClass.describedInterfaces) {
      // Skips null slots and packs the rest to the front, so three interfaces in the five slots
      // give a count of 3.
      if (reflection != nullptr) reflections[static_cast<size_t>(count++)] = reflection();
    }
    cache.description = createStandardClass(serviceClass.getImplementationName(), OWeakObject::getStaticIdlClass(),
                                            count, reflections.data());
    // Set only after the description is stored: if createStandardClass throws, the flag stays
    // false and the next call tries again.
    cache.created = true;
  }
  return Sequence<XIdlClassRef>(&cache.description, 1);
}

}  // namespace stm
