// The host's component registry: an in-memory tree of keys.
//
// Guarantees: every key is a counted tarn::XRegistryKey; a key's name is its
// full path from the root ("/" for the root, "/a/b" below it); sub-keys are
// listed in the order in which they were created. One mutex per tree guards
// every key of it, so keys may be used from several threads. Nothing is
// persisted: the tree lives as long as references to its keys exist.
#pragma once

#include <string>

#include "host/api.h"
#include "tarn/services.h"

namespace host {

// A new, empty registry; the result is its root key.
HOST_API tarn::XRegistryKeyRef createRegistry();

// The tree below `root` (root included), one key per line: its full name,
// indented by two spaces per level below `root`, sub-keys in creation order.
// UTF-8. Works on any XRegistryKey, not only on keys of createRegistry.
HOST_API std::string dumpRegistry(const tarn::XRegistryKeyRef& root);

}  // namespace host
