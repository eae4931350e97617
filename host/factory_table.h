// FactoryTable: the service manager's map from service names to factories,
// made once and never changed, so that any number of threads may look names
// up in it at once without a lock.
//
// A change makes a new table (with); the service manager publishes it and
// retires the old one (host/grace.h). A lookup hashes the name once, a few
// code units at a time, and compares the units of at most the entries whose
// hash is equal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/grace.h"
#include "tarn/oustring.h"
#include "tarn/sequence.h"
#include "tarn/services.h"

namespace host {

class FactoryTable : public grace::Retired {
 public:
  // An empty table.
  FactoryTable();
  ~FactoryTable() override;

  // A new table with `name` registered for `factory`, in place of the factory
  // registered for it here if any; an empty `factory` leaves `name` out.
  std::unique_ptr<FactoryTable> with(std::u16string_view name, const tarn::XSingleServiceFactoryRef& factory) const;

  // The factory registered for `name`, or null; held by this table.
  tarn::XSingleServiceFactory* find(std::u16string_view name) const;
  // The names that have a factory, in ascending order of their code units.
  tarn::Sequence<tarn::OUString> names() const;

  static uint64_t hashOf(std::u16string_view name);

 private:
  struct Entry {
    std::u16string name;
    uint64_t hash;
    tarn::XSingleServiceFactoryRef factory;
  };

  void index();

  std::vector<Entry> entries_;  // in ascending order of name
  // Open addressing over entries_: an entry's position plus one, 0 for a free
  // slot; a power of two at least twice as many slots as entries.
  std::vector<uint32_t> slots_;
};

}  // namespace host
