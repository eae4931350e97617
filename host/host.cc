#include "host/host.h"

#include "host/registry.h"

namespace host {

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

}  // namespace host
