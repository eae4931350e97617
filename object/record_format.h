// The object record format: how the object streams lay out one object.
//
// A record is a header followed by the object's own data:
//
//   H   header length, 16 bits unsigned: the bytes from the start of the
//       record to the end of the header, H included
//   id  object id, 32 bits signed
//   service name, in the string format (data/string_format.h)
//   L   object length, 32 bits signed: the bytes of object data after the header
//   ... header fields that a later writer may add, up to H
//   ... L bytes of object data, nested records included
//
// Every multi-byte field is big-endian. What a record stands for follows from
// its id and name: id 0 is the null record (empty name, L 0); a non-zero id
// with an empty name refers back to the object first written under that id;
// a non-zero id with a name is a new object of that service. A writer hands
// out ids 1, 2, 3, ... in the order in which it first writes the objects.
//
// Header-only and free of the streams, so that any reader of records (the
// library, a tool) states the format from here.
#pragma once

#include "data/string_format.h"
#include "tarn/types.h"

namespace stm {

// Sizes of the fixed header fields.
inline constexpr tarn::INT32 kHeaderLengthSize = 2;
inline constexpr tarn::INT32 kObjectIdSize = 4;
inline constexpr tarn::INT32 kObjectLengthSize = 4;
// The fixed fields together: H, id and L, the name's own bytes excluded.
inline constexpr tarn::INT32 kHeaderFixedFields = kHeaderLengthSize + kObjectIdSize + kObjectLengthSize;
// Offset of the id and of the service name from the start of the record.
inline constexpr tarn::INT32 kObjectIdOffset = kHeaderLengthSize;
inline constexpr tarn::INT32 kServiceNameOffset = kObjectIdOffset + kObjectIdSize;

// H is a 16-bit count, so no header is longer.
inline constexpr tarn::INT32 kLargestHeaderLength = 0xFFFF;
// H, id, the empty name (its 2-byte length) and L: no header is shorter. The
// null record and every back reference are exactly this long.
inline constexpr tarn::INT32 kSmallestHeaderLength = kHeaderFixedFields + kShortHeaderSize;

// The id of the null record; new objects are numbered from kFirstObjectId up.
inline constexpr tarn::INT32 kNullObjectId = 0;
inline constexpr tarn::INT32 kFirstObjectId = 1;

// What a record stands for, from its id and whether its name is empty.
enum class RecordKind { kNull, kBackReference, kNewObject };
inline constexpr RecordKind recordKind(tarn::INT32 id, bool nameEmpty) {
  if (id == kNullObjectId) return RecordKind::kNull;
  return nameEmpty ? RecordKind::kBackReference : RecordKind::kNewObject;
}

}  // namespace stm
