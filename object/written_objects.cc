#include "object/written_objects.h"

#include <bit>
#include <cstdint>
#include <vector>

namespace stm {

namespace {
constexpr size_t kFirstCapacity = 16;
}  // namespace

WrittenObjects::~WrittenObjects() {
  for (size_t i = 0; i < capacity; ++i) {
    if (XInterface* key = slots[i].key(); key != nullptr) key->release();
  }
}

size_t WrittenObjects::slotOf(XInterface* identity) const {
  // Two rounds of multiply and fold: objects allocated one after another lie
  // at a fixed stride, and one multiplication alone (Fibonacci hashing) puts
  // such addresses into long runs of neighbouring slots for many strides
  // (13 probes per new object at a stride of 96 bytes, against under 4).
  uint64_t h = reinterpret_cast<uintptr_t>(identity) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  return static_cast<size_t>((h * 0xBF58476D1CE4E5B9ull) >> shift);
}

INT32 WrittenObjects::find(XInterface* identity) const {
  // Before the first insert there are no slots, and `shift` is 64, which is undefined for a 64-bit
  // value.
  if (count == 0) return 0;
  const size_t mask = capacity - 1;
  // Ends because insert keeps at least a quarter of the slots free.
  for (size_t i = slotOf(identity);; i = (i + 1) & mask) {
    const Slot& slot = slots[i];
    XInterface* const key = slot.key();
    if (key == identity) return slot.id;
    if (key == nullptr) return 0;
  }
}

void WrittenObjects::rehash(size_t newCapacity) {
  auto old = std::make_unique<Slot[]>(newCapacity);
  std::swap(slots, old);
  const size_t oldCapacity = capacity;
  capacity = newCapacity;
  // With 16 slots the shift is 60, leaving the top four bits as index 0 to 15.
  shift = 64 - std::countr_zero(newCapacity);
  const size_t mask = capacity - 1;
  for (size_t j = 0; j < oldCapacity; ++j) {
    XInterface* const key = old[j].key();
    if (key == nullptr) continue;
    size_t i = slotOf(key);
    while (slots[i].key() != nullptr) i = (i + 1) & mask;
    slots[i] = old[j];
  }
}

void WrittenObjects::insert(XInterface* identity, INT32 id) {
  // With 16 slots the 13th entry (52 > 48) doubles the table. Growing comes first, so a failed
  // allocation leaves no reference taken.
  if (4 * (count + 1) > 3 * capacity) rehash(capacity == 0 ? kFirstCapacity : 2 * capacity);
  const size_t mask = capacity - 1;
  size_t i = slotOf(identity);
  while (slots[i].key() != nullptr) i = (i + 1) & mask;
  identity->acquire();
  slots[i].set(identity, id);
  ++count;
}

void WrittenObjects::forgetAbove(INT32 id) {
  // The objects go last, since releasing may run their own code; their keys
  // are kept meanwhile on the stack, and beyond that in an array reserved
  // before the table changes, so that a failed allocation changes nothing.
  constexpr size_t kOnStack = 64;
  XInterface* onStack[kOnStack];
  size_t forgotten = 0;
  for (size_t i = 0; i < capacity; ++i) {
    if (slots[i].key() != nullptr && slots[i].id > id) ++forgotten;
  }
  if (forgotten == 0) return;
  std::vector<XInterface*> beyond;
  if (forgotten > kOnStack) beyond.reserve(forgotten - kOnStack);
  size_t kept = 0;
  // Each entry leaves by a backward shift, which keeps every probe sequence
  // whole without a new array. An entry shifted into the freed slot comes
  // from further on and is looked at there again.
  for (size_t i = 0; i < capacity;) {
    XInterface* const key = slots[i].key();
    if (key == nullptr || slots[i].id <= id) {
      ++i;
      continue;
    }
    if (kept < kOnStack) {
      onStack[kept] = key;
    } else {
      beyond.push_back(key);
    }
    ++kept;
    eraseAt(i);
    --count;
  }
  for (size_t k = 0; k < kept; ++k) (k < kOnStack ? onStack[k] : beyond[k - kOnStack])->release();
}

void WrittenObjects::eraseAt(size_t hole) {
  const size_t mask = capacity - 1;
  slots[hole] = Slot();
  for (size_t j = (hole + 1) & mask; slots[j].key() != nullptr; j = (j + 1) & mask) {
    const size_t home = slotOf(slots[j].key());
    // The entry stays when its home lies cyclically in (hole, j].
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots[hole] = slots[j];
    slots[j] = Slot();
    hole = j;
  }
}

}  // namespace stm
