// The component runtime: the weak-object base, exceptions, class descriptions,
// single-service factories and the block pool of sequences.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plin/object.h"
#include "tarn/exceptions.h"
#include "tarn/idl_class.h"
#include "tarn/services.h"

namespace tarn {

// ---- Interface identities

namespace {

struct UikHash {
  size_t operator()(const Uik& k) const noexcept {
    return std::hash<uint64_t>()((uint64_t{k.data1} << 32 | k.data4) ^ (uint64_t{k.data2} << 16 | k.data3) ^
                                 (uint64_t{k.data5} << 21));
  }
};

std::string hexOf(const Uik& k) {
  char text[48];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%08x-%08x", k.data1, k.data2, k.data3, k.data4, k.data5);
  return text;
}

// Every interface key in use in the process, with its full name; the
// library's own are there from the start. Kept for the life of the process,
// since the keys of modules are registered from their static data.
class IdentityTable {
 public:
  IdentityTable() {
    for (const identity::ReservedInterface& reserved : identity::kReservedInterfaces) {
      names_.emplace(identity::reservedUik(reserved.serial), std::string(reserved.fullName));
    }
  }

  void note(const char* fullName, const Uik& uik) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [at, inserted] = names_.try_emplace(uik, fullName);
    if (inserted || at->second == fullName) return;
    throw Exception(OUString(u"two interfaces have the same identity"), XInterfaceRef(),
                    '"' + std::string(fullName) + "\" has the key " + hexOf(uik) + " of \"" + at->second +
                        "\": give one of them another full name (TARN_INTERFACE_IDENTITY)");
  }

 private:
  std::mutex mutex_;
  std::unordered_map<Uik, std::string, UikHash> names_;
};

}  // namespace

Uik registeredIdentity(const char* fullName, const Uik& uik) {
  static IdentityTable* const table = new IdentityTable;
  table->note(fullName, uik);
  return uik;
}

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
  return XIdlClassRef(root);
}

void* OWeakObject::operator new(size_t size) { return plin::allocateObject(size); }

void OWeakObject::operator delete(void* block) noexcept { plin::freeObject(block); }

// ---- Exceptions

#define TARN_DEFINE_EXCEPTION(Name) \
  Name::~Name() = default;          \
  const char* Name::kindName() const { return #Name; }

TARN_DEFINE_EXCEPTION(IOException)
TARN_DEFINE_EXCEPTION(NotConnectedException)
TARN_DEFINE_EXCEPTION(BufferSizeExceededException)
TARN_DEFINE_EXCEPTION(UnexpectedEOFException)
TARN_DEFINE_EXCEPTION(WrongFormatException)
TARN_DEFINE_EXCEPTION(IllegalArgumentException)

#undef TARN_DEFINE_EXCEPTION

// One text of what(), for the message and cause it was made from; older texts
// are kept until the exception goes, since a caller may still read them.
struct Exception::Text {
  OUString message;
  std::string cause;
  std::string text;
  Text* older;

  bool madeFrom(const OUString& m, const std::string& c) const { return message == m && cause == c; }
};

std::string Exception::copyOfCause(const Exception& other) noexcept {
  try {
    return other.Cause;
  } catch (...) {
    return std::string();
  }
}

Exception::~Exception() {
  for (Text* t = text_.load(std::memory_order_acquire); t != nullptr;) delete std::exchange(t, t->older);
}

const char* Exception::kindName() const { return "Exception"; }

const char* Exception::what() const noexcept {
  Text* head = text_.load(std::memory_order_acquire);
  if (head != nullptr && head->madeFrom(Message, Cause)) return head->text.c_str();
  try {
    std::string text = kindName();
    if (!Message.isEmpty()) text += ": " + Message.toUtf8();
    if (!Cause.empty()) text += " (" + Cause + ")";
    auto* made = new Text{Message, Cause, std::move(text), head};
    while (!text_.compare_exchange_weak(made->older, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
      // Another thread made one first; take its text when it is for this message and cause.
      Text* other = made->older;
      if (other != nullptr && other->madeFrom(made->message, made->cause)) {
        delete made;
        return other->text.c_str();
      }
    }
    return made->text.c_str();
  } catch (...) {
    return kindName();
  }
}

void appendQuoted(std::string& cause, const OUString& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  cause += '"';
  for (const char c : text.toUtf8()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      cause += "\\x";
      cause += kHex[byte >> 4];
      cause += kHex[byte & 0xF];
    } else if (c == '"' || c == '\\') {
      cause += '\\';
      cause += c;
    } else {
      cause += c;
    }
  }
  cause += '"';
}

// ---- Strings

std::string OUString::toUtf8() const {
  constexpr char32_t kReplacement = 0xFFFD;
  const std::u16string_view units = view();
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = kReplacement;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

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
  const InterfaceReflection* getInterface(INT32 index) override {
    if (index < 0 || index >= getInterfaceCount()) {
      throw IllegalArgumentException(OUString(u"interface index out of range"),
                                     XInterfaceRef(static_cast<XIdlClass*>(this)), 0);
    }
    return &interfaces_[static_cast<size_t>(index)];
  }

 private:
  OUString name_;
  XIdlClassRef base_;
  std::vector<InterfaceReflection> interfaces_;
};

}  // namespace

XIdlClassRef createStandardClass(const OUString& name, const XIdlClassRef& base, INT32 count,
                                 const InterfaceReflection* const* reflections) {
  return make<OStandardClass>(name, base, count, reflections);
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
                                             const OUString& implementationName, ComponentInstantiation create,
                                             const Sequence<OUString>& serviceNames) {
  if (create == nullptr) return XSingleServiceFactoryRef();
  return make<OSingleFactory>(serviceManager, implementationName, create, serviceNames);
}

// ---- Sequence blocks

namespace detail {

void throwIndexOutOfRange() {
  throw IllegalArgumentException(OUString(u"sequence index out of range"), XInterfaceRef(), 0);
}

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
