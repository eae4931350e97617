// The component runtime: the weak-object base, exceptions, class descriptions,
// single-service factories and the block pool of sequences.
#include <cstdlib>
#include <vector>

#include "plin/object.h"
#include "tarn/exceptions.h"
#include "tarn/idl_class.h"
#include "tarn/services.h"

namespace tarn {

// ---- OWeakObject

OWeakObject::~OWeakObject() = default;

bool OWeakObject::queryInterface(const Uik& key, XInterfaceRef& out) {
  if (key == XInterface::getStaticUik()) {
    out = static_cast<XInterface*>(this);
    return true;
  }
  return false;
}

Sequence<XIdlClassRef> OWeakObject::getIdlClasses() {
  XIdlClassRef base = getStaticIdlClass();
  return Sequence<XIdlClassRef>(&base, 1);
}

XIdlClassRef OWeakObject::getStaticIdlClass() {
  // Built once; kept for the life of the process.
  static XIdlClass* root = [] {
    XIdlClassRef made = createStandardClass(OUString(u"OWeakObject"), XIdlClassRef(), 0, nullptr);
    return made.detach();
  }();
  return root;
}

void* OWeakObject::operator new(size_t size) { return plin::allocateObject(size); }

void OWeakObject::operator delete(void* block) noexcept { plin::freeObject(block); }

// ---- Exceptions

#define TARN_DEFINE_EXCEPTION(Name)                     \
  Name::~Name() = default;                              \
  const char* Name::kindName() const { return #Name; }

TARN_DEFINE_EXCEPTION(Exception)
TARN_DEFINE_EXCEPTION(IOException)
TARN_DEFINE_EXCEPTION(NotConnectedException)
TARN_DEFINE_EXCEPTION(BufferSizeExceededException)
TARN_DEFINE_EXCEPTION(UnexpectedEOFException)
TARN_DEFINE_EXCEPTION(WrongFormatException)
TARN_DEFINE_EXCEPTION(IllegalArgumentException)

#undef TARN_DEFINE_EXCEPTION

// ---- Class descriptions

namespace {

class OStandardClass : public XIdlClass, public OWeakObject {
 public:
  OStandardClass(const OUString& name, const XIdlClassRef& base, INT32 count,
                 const InterfaceReflection* const* reflections)
      : name_(name), base_(base) {
    for (INT32 i = 0; i < count; ++i) interfaces_.push_back(*reflections[i]);
  }

  TARN_OWEAKOBJECT_FORWARDS

  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    if (key == XIdlClass::getStaticUik()) {
      out = static_cast<XIdlClass*>(this);
      return true;
    }
    return OWeakObject::queryInterface(key, out);
  }

  OUString getName() override { return name_; }
  XIdlClassRef getBaseClass() override { return base_; }
  INT32 getInterfaceCount() override { return static_cast<INT32>(interfaces_.size()); }
  const InterfaceReflection* getInterface(INT32 index) override { return &interfaces_.at(static_cast<size_t>(index)); }

 private:
  OUString name_;
  XIdlClassRef base_;
  std::vector<InterfaceReflection> interfaces_;
};

}  // namespace

XIdlClassRef createStandardClass(const OUString& name, const XIdlClassRef& base, INT32 count,
                                 const InterfaceReflection* const* reflections) {
  return XIdlClassRef(new OStandardClass(name, base, count, reflections));
}

// ---- Single-service factories

namespace {

class OSingleFactory : public XSingleServiceFactory, public XServiceInfo, public OWeakObject {
 public:
  OSingleFactory(const XMultiServiceFactoryRef& serviceManager, const OUString& implementationName,
                 ComponentInstantiation create, const Sequence<OUString>& serviceNames)
      : serviceManager_(serviceManager),
        implementationName_(implementationName),
        create_(create),
        serviceNames_(serviceNames) {}

  TARN_OWEAKOBJECT_FORWARDS

  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    if (key == XSingleServiceFactory::getStaticUik()) {
      out = static_cast<XSingleServiceFactory*>(this);
      return true;
    }
    if (key == XServiceInfo::getStaticUik()) {
      out = static_cast<XServiceInfo*>(this);
      return true;
    }
    return OWeakObject::queryInterface(key, out);
  }

  XInterfaceRef createInstance() override { return create_(serviceManager_); }

  OUString getImplementationName() override { return implementationName_; }
  bool supportsService(const OUString& serviceName) override {
    for (INT32 i = 0; i < serviceNames_.getLen(); ++i) {
      if (serviceNames_[i] == serviceName) return true;
    }
    return false;
  }
  Sequence<OUString> getSupportedServiceNames() override { return serviceNames_; }

 private:
  XMultiServiceFactoryRef serviceManager_;
  OUString implementationName_;
  ComponentInstantiation create_;
  Sequence<OUString> serviceNames_;
};

}  // namespace

XSingleServiceFactoryRef createSingleFactory(const XMultiServiceFactoryRef& serviceManager,
                                             const OUString& implementationName,
                                             ComponentInstantiation create,
                                             const Sequence<OUString>& serviceNames) {
  if (create == nullptr) return XSingleServiceFactoryRef();
  return XSingleServiceFactoryRef(new OSingleFactory(serviceManager, implementationName, create, serviceNames));
}

// ---- Sequence blocks

namespace detail {

namespace {

// Blocks of exactly kSmallSequenceBlock bytes are kept on a per-thread free
// list of at most kSequencePoolDepth entries; everything else goes to the heap.

// Stands for the pool of a thread that is exiting.
SequenceBlockPool gClosedPool{{}, 0, true};

// Frees the thread's pool and its blocks at thread exit; set up with the pool.
struct PoolCloser {
  ~PoolCloser() {
    SequenceBlockPool* pool = tSequencePool;
    tSequencePool = &gClosedPool;
    if (pool == nullptr || pool == &gClosedPool) return;
    while (pool->count > 0) brume_free(pool->blocks[--pool->count]);
    std::free(pool);
  }
};

// The calling thread's pool, made now; null when none can be had.
SequenceBlockPool* openPool() noexcept {
  auto* pool = static_cast<SequenceBlockPool*>(std::malloc(sizeof(SequenceBlockPool)));
  if (pool == nullptr) return nullptr;
  pool->count = 0;
  pool->closed = false;
  static thread_local PoolCloser closer;
  (void)closer;
  tSequencePool = pool;
  return pool;
}

}  // namespace

// Only this pointer lives in thread-local storage: eight bytes fit the space
// that the loader keeps for libraries loaded later by dlopen.
thread_local SequenceBlockPool* tSequencePool = nullptr;

void* allocateSequenceBlock(size_t bytes, size_t& granted) {
  if (bytes <= kSmallSequenceBlock) {
    granted = kSmallSequenceBlock;
    SequenceBlockPool* pool = tSequencePool;
    if (pool != nullptr && pool->count > 0) return pool->blocks[--pool->count];
    bytes = kSmallSequenceBlock;
  } else {
    granted = bytes;
  }
  void* b = brume_realloc(nullptr, bytes);
  if (b == nullptr) throw std::bad_alloc();
  return b;
}

// Under AddressSanitizer every block goes back to the heap at once, so that a
// use of a sequence after its release is reported instead of hidden by reuse.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycleBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kRecycleBlocks = false;
#else
constexpr bool kRecycleBlocks = true;
#endif
#else
constexpr bool kRecycleBlocks = true;
#endif

void freeSequenceBlock(void* block, size_t granted) noexcept {
  if (kRecycleBlocks && granted == kSmallSequenceBlock) {
    SequenceBlockPool* pool = tSequencePool;
    if (pool == nullptr) pool = openPool();
    if (pool != nullptr && !pool->closed && pool->count < kSequencePoolDepth) {
      pool->blocks[pool->count++] = block;
      return;
    }
  }
  brume_free(block);
}

}  // namespace detail

}  // namespace tarn
