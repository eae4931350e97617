#include "host/registry.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "host/text.h"
#include "tarn/exceptions.h"
#include "tarn/implementation.h"
#include "tarn/weak_object.h"

namespace host {

using tarn::OUString;
using tarn::Reference;
using tarn::Sequence;
using tarn::XInterfaceRef;
using tarn::XRegistryKey;
using tarn::XRegistryKeyRef;

namespace {

// The segments of a relative key path: "/" separates them, one leading "/" is
// ignored. Empty when some segment is empty (or the whole path is).
std::optional<std::vector<std::u16string>> splitPath(std::u16string_view path) {
  if (!path.empty() && path.front() == u'/') path.remove_prefix(1);
  std::vector<std::u16string> segments;
  for (;;) {
    size_t slash = path.find(u'/');
    std::u16string_view segment = path.substr(0, slash);
    if (segment.empty()) return std::nullopt;
    segments.emplace_back(segment);
    if (slash == std::u16string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

// One key of a tree. The parent holds its sub-keys; a sub-key does not hold
// its parent, so a tree has no cycle.
class ORegistryKey : public XRegistryKey, public tarn::OWeakObject {
 public:
  ORegistryKey(std::shared_ptr<std::mutex> treeMutex, OUString name)
      : treeMutex_(std::move(treeMutex)), name_(std::move(name)) {}

  TARN_OWEAKOBJECT_FORWARDS

  bool queryInterface(const tarn::Uik& key, XInterfaceRef& out) override {
    return tarn::answerQuery<XRegistryKey>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  // The name never changes, so it needs no lock.
  OUString getKeyName() override { return name_; }

  XRegistryKeyRef createKey(const OUString& name) override {
    std::optional<std::vector<std::u16string>> segments = splitPath(name.view());
    if (!segments) {
      throw tarn::IllegalArgumentException(OUString(u"empty segment in the registry key name"),
                                           XInterfaceRef(static_cast<XRegistryKey*>(this)), 0,
                                           '"' + toUtf8(name) + '"');
    }
    std::lock_guard<std::mutex> lock(*treeMutex_);
    ORegistryKey* key = this;
    for (const std::u16string& segment : *segments) key = key->childOrNew(segment);
    return XRegistryKeyRef(key);
  }

  XRegistryKeyRef openKey(const OUString& name) override {
    std::optional<std::vector<std::u16string>> segments = splitPath(name.view());
    if (!segments) return XRegistryKeyRef();
    std::lock_guard<std::mutex> lock(*treeMutex_);
    ORegistryKey* key = this;
    for (const std::u16string& segment : *segments) {
      key = key->child(segment);
      if (key == nullptr) return XRegistryKeyRef();
    }
    return XRegistryKeyRef(key);
  }

  Sequence<OUString> getKeyNames() override {
    std::lock_guard<std::mutex> lock(*treeMutex_);
    Sequence<OUString> names(static_cast<tarn::INT32>(children_.size()));
    OUString* out = names.getArray();
    for (size_t i = 0; i < children_.size(); ++i) out[i] = OUString(std::u16string_view(children_[i].segment));
    return names;
  }

 private:
  struct Child {
    std::u16string segment;
    Reference<ORegistryKey> key;
  };

  // REQUIRES: tree mutex held.
  ORegistryKey* child(const std::u16string& segment) {
    auto found = index_.find(segment);
    return found == index_.end() ? nullptr : children_[found->second].key.get();
  }

  // REQUIRES: tree mutex held.
  ORegistryKey* childOrNew(const std::u16string& segment) {
    if (ORegistryKey* existing = child(segment)) return existing;
    OUString prefix = name_.view() == u"/" ? OUString() : name_;
    OUString childName = prefix + OUString(u"/") + OUString(std::u16string_view(segment));
    Reference<ORegistryKey> made(new ORegistryKey(treeMutex_, childName));
    // The child first, so that the index never names a position beyond it.
    children_.push_back(Child{segment, made});
    try {
      index_.emplace(segment, children_.size() - 1);
    } catch (...) {
      children_.pop_back();
      throw;
    }
    return made.get();
  }

  // Shared by every key of one tree; guards children_ and index_ of all of them.
  std::shared_ptr<std::mutex> treeMutex_;
  const OUString name_;
  std::vector<Child> children_;             // in creation order
  std::map<std::u16string, size_t> index_;  // segment -> position in children_
};

void dumpKey(const XRegistryKeyRef& key, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += toUtf8(key->getKeyName());
  out += '\n';
  const Sequence<OUString> names = key->getKeyNames();
  for (tarn::INT32 i = 0; i < names.getLen(); ++i) {
    XRegistryKeyRef sub = key->openKey(names[i]);
    if (sub.is()) dumpKey(sub, depth + 1, out);
  }
}

}  // namespace

XRegistryKeyRef createRegistry() {
  return XRegistryKeyRef(new ORegistryKey(std::make_shared<std::mutex>(), OUString(u"/")));
}

std::string dumpRegistry(const XRegistryKeyRef& root) {
  std::string out;
  if (root.is()) dumpKey(root, 0, out);
  return out;
}

}  // namespace host
