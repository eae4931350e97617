/*
 * Keeps the entries in a vector sorted by name and finds them through a separate index of hashed
 * slots. with() copies the entries into a fresh table, puts the one change in at its sorted place
 * and then has index() rebuild the slots, which must come after the last change to entries_.
 * find() has to probe exactly as index() does, from the masked hash onwards one slot at a time, or
 * it would miss entries.
 */
#include "host/factory_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace host {

using tarn::OUString;
using tarn::XSingleServiceFactoryRef;

namespace {

constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
constexpr uint64_t kOtherMultiplier = 0xC2B2AE3D27D4EB4Fu;

uint64_t mix(uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93u;
  h ^= h >> 32;
  return h;
}

}  // namespace

// One free slot, not none: find() masks with the slot count minus one and stops only at a 0.
FactoryTable::FactoryTable() : slots_(1, 0) {}
FactoryTable::~FactoryTable() = default;

// Two lanes of eight bytes each, so that the multiplications of one step do
// not wait for each other: names are long (and share long prefixes), and this
// runs on every lookup.
uint64_t FactoryTable::hashOf(std::u16string_view name) {
  const char* bytes = reinterpret_cast<const char*>(name.data());
  size_t left = name.size() * sizeof(char16_t);
  // The length is part of the seed because the tail is padded with zero bytes; without it, a name
  // and the same name followed by a zero unit could hash alike.
  uint64_t a = kMultiplier * (left + 1);
  uint64_t b = kOtherMultiplier;
  auto step = [](uint64_t h, uint64_t word, uint64_t multiplier) { return std::rotl(h ^ word, 29) * multiplier; };
  for (; left >= 2 * sizeof(uint64_t); left -= 2 * sizeof(uint64_t), bytes += 2 * sizeof(uint64_t)) {
    uint64_t words[2];
    std::memcpy(words, bytes, sizeof words);
    a = step(a, words[0], kMultiplier);
    b = step(b, words[1], kOtherMultiplier);
  }
  if (left > 0) {
    uint64_t words[2] = {0, 0};
    std::memcpy(words, bytes, left);
    a = step(a, words[0], kMultiplier);
    b = step(b, words[1], kOtherMultiplier);
  }
  return mix(a ^ std::rotl(b, 32));
}

std::unique_ptr<FactoryTable> FactoryTable::with(std::u16string_view name,
                                                 const XSingleServiceFactoryRef& factory) const {
  auto next = std::make_unique<FactoryTable>();
  next->entries_.reserve(entries_.size() + 1);
  auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::u16string_view n) { return e.name < n; });
  next->entries_.assign(entries_.begin(), at);
  if (factory.is()) next->entries_.push_back(Entry{std::u16string(name), hashOf(name), factory});
  // Steps over the old entry of this name, which is thereby replaced, or dropped when `factory` is
  // empty.
  if (at != entries_.end() && at->name == name) ++at;
  next->entries_.insert(next->entries_.end(), at, entries_.end());
  next->index();
  return next;
}

void FactoryTable::index() {
  // Three entries give 8 slots (6 rounded up), none gives 1. At least half stay free, so every
  // probe ends.
  const size_t size = std::bit_ceil(std::max<size_t>(2 * entries_.size(), 1));
  slots_.assign(size, 0);
  const size_t mask = size - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t slot = entries_[i].hash & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<uint32_t>(i + 1);
  }
}

tarn::XSingleServiceFactory* FactoryTable::find(std::u16string_view name) const {
  const uint64_t hash = hashOf(name);
  const size_t mask = slots_.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint32_t at = slots_[slot];
    if (at == 0) return nullptr;
    const Entry& e = entries_[at - 1];
    if (e.hash == hash && e.name.size() == name.size() &&
        (name.empty() || std::memcmp(e.name.data(), name.data(), name.size() * sizeof(char16_t)) == 0)) {
      return e.factory.get();
    }
  }
}

tarn::Sequence<OUString> FactoryTable::names() const {
  tarn::Sequence<OUString> names(static_cast<tarn::INT32>(entries_.size()));
  OUString* out = names.getArray();
  for (const Entry& e : entries_) *out++ = OUString(std::u16string_view(e.name));
  return names;
}

}  // namespace host
