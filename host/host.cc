#include "host/host.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "host/registry.h"
#include "host/text.h"
#include "tarn/exceptions.h"

namespace host {

namespace {

// Names further than this from the one asked for are not offered: a third of
// its length, and at least two edits.
size_t nearnessBound(size_t length) { return std::max<size_t>(2, length / 3); }
// At most this many names are offered.
constexpr size_t kNamesOffered = 3;

// The number of single-unit insertions, deletions and substitutions that
// turn `a` into `b` (Levenshtein distance).
size_t editDistance(std::u16string_view a, std::u16string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string quoted(const tarn::OUString& name) { return '"' + toUtf8(name) + '"'; }

[[noreturn]] void refuse(const char16_t* message, std::string cause) {
  throw tarn::IllegalArgumentException(tarn::OUString(message), tarn::XInterfaceRef(), 0, std::move(cause));
}

// The cause for `serviceName` when no object was made: whether a factory is
// registered for it, and if not, the registered names nearest to it.
std::string whyNotMade(const tarn::OUString& serviceName, const tarn::Sequence<tarn::OUString>& registered) {
  std::vector<std::pair<size_t, tarn::OUString>> near;
  for (tarn::INT32 i = 0; i < registered.getLen(); ++i) {
    if (registered[i] == serviceName) return quoted(serviceName) + ": its factory made no object";
    const size_t distance = editDistance(serviceName.view(), registered[i].view());
    if (distance <= nearnessBound(serviceName.view().size())) near.emplace_back(distance, registered[i]);
  }
  // Nearest first; the names come sorted, and stay so among equals.
  std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string cause =
      quoted(serviceName) + " has no factory among the " + std::to_string(registered.getLen()) + " registered services";
  if (near.empty()) return cause + ", and none of their names is near it";
  cause += "; the nearest: ";
  for (size_t i = 0; i < near.size() && i < kNamesOffered; ++i) cause += (i == 0 ? "" : ", ") + quoted(near[i].second);
  return cause;
}

}  // namespace

Host::Host() : registry_(createRegistry()), manager_(new OServiceManager()) { manager_->shareAcrossThreads(); }

Host::~Host() {
  manager_->dispose();
  manager_.clear();
  registry_.clear();
  // modules_ goes last, with the members.
}

const OModule& Host::loadModule(const std::string& path) {
  modules_.reserve(modules_.size() + 1);  // so that keeping the module cannot fail once registered
  std::unique_ptr<OModule> module = OModule::loadNamed(path);
  registerModule(*module, registry_, manager_);
  modules_.push_back(std::move(module));
  return *modules_.back();
}

tarn::XInterfaceRef Host::create(const tarn::OUString& serviceName) const {
  tarn::XInterfaceRef made = manager_->createInstance(serviceName);
  if (!made.is())
    refuse(u"no object for the service name", whyNotMade(serviceName, manager_->getAvailableServiceNames()));
  return made;
}

void Host::refuseInterface(const tarn::OUString& serviceName, const char* interfaceName) {
  refuse(u"the service's object lacks the interface", quoted(serviceName) + " does not offer " + interfaceName);
}

}  // namespace host
