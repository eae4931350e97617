#include "host/allow_list.h"

#include <atomic>
#include <set>
#include <string>

#include "host/text.h"
#include "tarn/exceptions.h"
#include "tarn/implementation.h"
#include "tarn/weak_object.h"

namespace host {

using tarn::OUString;
using tarn::XInterfaceRef;
using tarn::XMultiServiceFactoryRef;

namespace {

constexpr const char16_t* kObjectInputService = u"com.brix.quill.io.ObjectInputStream";

// Takes one object of `limit` for a creation; true while the limit is not
// passed. A call that passes the limit keeps its count, so once passed the
// limit stays passed; a creation that makes nothing gives its count back
// (giveBack).
bool reserve(std::atomic<int64_t>& used, int64_t limit) {
  const int64_t now = used.fetch_add(1, std::memory_order_relaxed) + 1;
  return limit == kUnlimitedObjects || now <= limit;
}

void giveBack(std::atomic<int64_t>& used) { used.fetch_sub(1, std::memory_order_relaxed); }

// The message is fixed; the cause names the limit and the name refused,
// quoted as every cause quotes a name from the data.
[[noreturn]] void refuseOverLimit(const char* which, int64_t limit, const OUString& serviceName) {
  std::string cause = "the limit of " + std::to_string(limit) + " " + which + "; refused ";
  tarn::appendQuoted(cause, serviceName);
  cause += ": on the allow-list, but over its limit";
  throw tarn::IOException(OUString(u"allow-list: more objects than its limit"), XInterfaceRef(), std::move(cause));
}

constexpr const char16_t* kNotOnTheList = u"not on the reader's allow-list";

}  // namespace

struct OAllowList::State {
  XMultiServiceFactoryRef inner;
  std::set<std::u16string> services;
  ObjectLimits limits;
  std::atomic<int64_t> totalUsed{0};
  std::atomic<int64_t> created{0};
  std::atomic<int64_t> refused{0};
  std::atomic<int64_t> overLimit{0};
  std::atomic<int64_t> failed{0};
};

namespace {

// One stream's service manager over the shared state.
class OAllowListFactory : public tarn::XMultiServiceFactory, public tarn::XCreationRefusal, public tarn::OWeakObject {
 public:
  explicit OAllowListFactory(std::shared_ptr<OAllowList::State> state) : state_(std::move(state)) {}

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const tarn::Uik& key, XInterfaceRef& out) override {
    return tarn::answerQuery<XMultiServiceFactory, XCreationRefusal>(key, out, this) ||
           OWeakObject::queryInterface(key, out);
  }

  OUString refusalOf(const OUString& serviceName) override {
    return allowed(serviceName) ? OUString() : OUString(kNotOnTheList);
  }

  XInterfaceRef createInstance(const OUString& serviceName) override {
    State& s = *state_;
    if (!allowed(serviceName)) {
      s.refused.fetch_add(1, std::memory_order_relaxed);
      return XInterfaceRef();
    }
    // The stream's own limit first, so that a stream over its limit takes
    // nothing from the total that other streams share.
    if (!reserve(streamUsed_, s.limits.perStream)) {
      s.overLimit.fetch_add(1, std::memory_order_relaxed);
      refuseOverLimit("per stream", s.limits.perStream, serviceName);
    }
    if (!reserve(s.totalUsed, s.limits.total)) {
      giveBack(streamUsed_);
      s.overLimit.fetch_add(1, std::memory_order_relaxed);
      refuseOverLimit("in total", s.limits.total, serviceName);
    }
    // Only objects made count: a creation that yields nothing or throws
    // gives its place back.
    XInterfaceRef object;
    try {
      object = s.inner->createInstance(serviceName);
    } catch (...) {
      failedCreation();
      throw;
    }
    if (!object.is()) {
      failedCreation();
      return object;
    }
    s.created.fetch_add(1, std::memory_order_relaxed);
    return object;
  }

  tarn::Sequence<OUString> getAvailableServiceNames() override {
    tarn::Sequence<OUString> offered = state_->inner->getAvailableServiceNames();
    std::vector<OUString> names;
    for (tarn::INT32 i = 0; i < offered.getLen(); ++i) {
      if (state_->services.count(std::u16string(offered[i].view())) > 0) names.push_back(offered[i]);
    }
    return tarn::Sequence<OUString>(names.data(), static_cast<tarn::INT32>(names.size()));
  }

 private:
  using State = OAllowList::State;

  bool allowed(const OUString& serviceName) const {
    return state_->services.count(std::u16string(serviceName.view())) > 0;
  }

  void failedCreation() {
    giveBack(streamUsed_);
    giveBack(state_->totalUsed);
    state_->failed.fetch_add(1, std::memory_order_relaxed);
  }

  std::shared_ptr<State> state_;
  std::atomic<int64_t> streamUsed_{0};
};

}  // namespace

OAllowList::OAllowList(const XMultiServiceFactoryRef& inner, const std::vector<OUString>& services, ObjectLimits limits)
    : state_(std::make_shared<State>()) {
  if (!inner.is()) throw tarn::IllegalArgumentException(OUString(u"no service manager"), XInterfaceRef(), 0);
  if (limits.perStream < kUnlimitedObjects || limits.total < kUnlimitedObjects) {
    throw tarn::IllegalArgumentException(OUString(u"a limit below -1"), XInterfaceRef(), 2);
  }
  state_->inner = inner;
  for (const OUString& name : services) state_->services.insert(std::u16string(name.view()));
  state_->limits = limits;
}

XMultiServiceFactoryRef OAllowList::newStreamFactory() const {
  return XMultiServiceFactoryRef(new OAllowListFactory(state_));
}

AllowListCounts OAllowList::counts() const {
  return AllowListCounts{
      state_->created.load(std::memory_order_relaxed), state_->refused.load(std::memory_order_relaxed),
      state_->overLimit.load(std::memory_order_relaxed), state_->failed.load(std::memory_order_relaxed)};
}

XInterfaceRef createInstanceWithManager(const OModule& module, const OServiceManagerRef& registered,
                                        const OUString& serviceName, const XMultiServiceFactoryRef& serviceManager) {
  tarn::XServiceInfoRef info(registered->getFactory(serviceName), tarn::kQuery);
  if (!info.is()) return XInterfaceRef();
  tarn::XSingleServiceFactoryRef factory(module.getFactory(info->getImplementationName(), serviceManager),
                                         tarn::kQuery);
  if (!factory.is()) return XInterfaceRef();
  // The factory holds `serviceManager` only while it lives; the object keeps
  // its own reference.
  return factory->createInstance();
}

tarn::XObjectInputStreamRef createAllowListedObjectInputStream(const OModule& module,
                                                               const OServiceManagerRef& registered,
                                                               const OAllowList& allowList) {
  tarn::XObjectInputStreamRef stream(
      createInstanceWithManager(module, registered, OUString(kObjectInputService), allowList.newStreamFactory()),
      tarn::kQuery);
  if (!stream.is()) {
    throw tarn::IOException(OUString(u"the module offers no object input stream"), XInterfaceRef(), module.path());
  }
  return stream;
}

}  // namespace host
