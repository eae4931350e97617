#include "tools/record_dump.h"

#include <cstdio>
#include <map>
#include <ostream>

#include "data/big_endian.h"
#include "data/string_format.h"
#include "object/record_format.h"
#include "tools/hex.h"
#include "tools/tokens.h"

namespace stmtool {
namespace {

using stm::loadBigEndian16;
using stm::loadBigEndian32;

constexpr uint32_t kSmallestHeader = stm::kSmallestHeaderLength;
constexpr size_t kHexRunBytesPerLine = 16;

enum class Fault { kNone, kTruncated, kMalformed };

struct Header {
  size_t offset = 0;          // of the record within the top-level record being shown
  uint32_t headerLength = 0;  // H
  int32_t id = 0;
  std::u16string name;
  size_t fieldsLength = 0;   // bytes from the record start to the end of the object-length field
  int32_t objectLength = 0;  // L
  size_t size() const { return headerLength + static_cast<size_t>(objectLength); }
};

struct Check {
  Fault fault = Fault::kNone;
  bool headerRead = false;  // all header fields were read, the fault (if any) is about the size
  std::string why;
  Header header;
};

std::string byteText(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

// The width of the whole character that begins at `i` in the forms of the
// string format, or 0 when none begins there or it is cut or broken.
size_t characterWidth(std::span<const uint8_t> data, size_t i) {
  auto width = static_cast<size_t>(stm::utfCharacterLength(data[i]));
  if (width == 0 || i + width > data.size()) return 0;
  for (size_t k = 1; k < width; ++k) {
    if (!stm::isFollowingByte(data[i + k])) return 0;
  }
  return width;
}

// Answers "are these bytes a well-formed name?" for the candidate records of
// a scan in constant time per question, when the questions come in ascending
// order of their start.
//
// From any start the characters follow one another in only one way, and no
// character begins on a byte that continues one; so all the characters that
// begin in a run of well-formed text lie on the one path through it. The
// run that starts at the first question is measured once, and every later
// question that starts inside it is answered from its end.
class NameCheck {
 public:
  explicit NameCheck(std::span<const uint8_t> data) : data_(data) {}

  // True when the `length` bytes at `start` are a whole number of characters.
  bool wellFormed(size_t start, size_t length) {
    if (length == 0) return true;
    if (start < runStart_ || start >= runEnd_) {
      runStart_ = start;
      runEnd_ = start;
      while (runEnd_ < data_.size()) {
        size_t width = characterWidth(data_, runEnd_);
        if (width == 0) break;
        runEnd_ += width;
      }
    }
    if (start >= runEnd_ || stm::isFollowingByte(data_[start])) return false;
    size_t end = start + length;
    return end == runEnd_ || (end < runEnd_ && !stm::isFollowingByte(data_[end]));
  }

 private:
  std::span<const uint8_t> data_;
  size_t runStart_ = 0;
  size_t runEnd_ = 0;
};

// Decodes the name text as the object input stream does; anything else is
// refused. `text` lies within the header; `textOffset` is its offset in the
// input. Returns false and sets `why` on failure.
bool decodeName(std::span<const uint8_t> text, uint64_t textOffset, std::u16string& name, std::string& why) {
  size_t i = 0;
  while (i < text.size()) {
    uint8_t c = text[i];
    size_t width = characterWidth(text, i);
    if (width == 0) {
      auto lead = static_cast<size_t>(stm::utfCharacterLength(c));
      if (lead == 0) {
        why = "service name: byte " + byteText(c) + " at offset " + std::to_string(textOffset + i) +
              " cannot begin a character";
      } else if (i + lead > text.size()) {
        why = "service name: the character at offset " + std::to_string(textOffset + i) + " ends beyond the name's " +
              std::to_string(text.size()) + " bytes";
      } else {
        size_t k = 1;
        while (stm::isFollowingByte(text[i + k])) ++k;
        why = "service name: byte " + byteText(text[i + k]) + " at offset " + std::to_string(textOffset + i + k) +
              " does not continue a character";
      }
      return false;
    }
    name += stm::decodeUtfUnit(text.data() + i, static_cast<int>(width));
    i += width;
  }
  return true;
}

// Reads and checks the record that starts at `pos` of `data` and must end by
// `end`; `base` is the offset of `data` in the input, for the messages. With
// `scan` set the record is a candidate of a scan: its name is checked through
// `scan`, and a fault gets no explanation, since the scan only moves on.
Check checkRecord(std::span<const uint8_t> data, size_t pos, size_t end, uint64_t base, NameCheck* scan = nullptr) {
  Check check;
  Header& h = check.header;
  h.offset = pos;
  size_t remaining = end - pos;
  auto fail = [&](Fault fault, const auto& why) {
    check.fault = fault;
    if (scan == nullptr) check.why = why();
    return check;
  };
  if (remaining < stm::kHeaderLengthSize) {
    return fail(Fault::kTruncated, [] {
      return "1 byte left where a record's header length needs " + std::to_string(stm::kHeaderLengthSize);
    });
  }
  const uint8_t* record = data.data() + pos;
  h.headerLength = loadBigEndian16(record);
  if (h.headerLength < kSmallestHeader) {
    return fail(Fault::kMalformed, [&] {
      return "header length " + std::to_string(h.headerLength) + " is below " + std::to_string(kSmallestHeader);
    });
  }
  if (h.headerLength > remaining) {
    return fail(Fault::kTruncated, [&] {
      return "its header has " + std::to_string(h.headerLength) + " bytes, " + std::to_string(remaining) + " remain";
    });
  }
  // From here every field must lie within the H header bytes, which are present.
  h.id = static_cast<int32_t>(loadBigEndian32(record + stm::kObjectIdOffset));
  size_t cursor = stm::kServiceNameOffset;
  uint16_t shortLength = loadBigEndian16(record + cursor);
  cursor += stm::kShortHeaderSize;
  int64_t textLength = shortLength;
  if (shortLength == stm::kLongHeaderEscape) {
    constexpr size_t kLongLengthSize = stm::kLongHeaderSize - stm::kShortHeaderSize;
    if (cursor + kLongLengthSize > h.headerLength) {
      return fail(Fault::kMalformed, [&] {
        return "the service name's length runs past the header length " + std::to_string(h.headerLength);
      });
    }
    // A negative long length reads as the empty name, as the reader takes it.
    textLength = std::max<int64_t>(0, static_cast<int32_t>(loadBigEndian32(record + cursor)));
    cursor += kLongLengthSize;
  }
  if (static_cast<uint64_t>(textLength) + stm::kObjectLengthSize > h.headerLength - cursor) {
    return fail(Fault::kMalformed, [&] {
      return "the service name (" + std::to_string(textLength) +
             " bytes) and object length run past the header length " + std::to_string(h.headerLength);
    });
  }
  size_t textOffset = cursor;
  cursor += static_cast<size_t>(textLength);
  h.objectLength = static_cast<int32_t>(loadBigEndian32(record + cursor));
  cursor += stm::kObjectLengthSize;
  h.fieldsLength = cursor;
  if (h.id < 0) return fail(Fault::kMalformed, [&] { return "object id " + std::to_string(h.id) + " is negative"; });
  if (h.objectLength < 0) {
    return fail(Fault::kMalformed, [&] { return "object length " + std::to_string(h.objectLength) + " is negative"; });
  }
  if (h.id == stm::kNullObjectId && h.objectLength != 0) {
    return fail(Fault::kMalformed,
                [&] { return "a null record (id 0) has object length " + std::to_string(h.objectLength); });
  }
  std::span<const uint8_t> text(record + textOffset, static_cast<size_t>(textLength));
  if (scan != nullptr) {
    if (!scan->wellFormed(pos + textOffset, text.size()) || h.size() > remaining) {
      return fail(Fault::kMalformed, [] { return std::string(); });
    }
  }
  std::string why;
  if (!decodeName(text, base + pos + textOffset, h.name, why)) return fail(Fault::kMalformed, [&] { return why; });
  check.headerRead = true;
  if (h.size() > remaining) {
    return fail(Fault::kTruncated, [&] {
      return "it has " + std::to_string(h.size()) + " bytes (" + std::to_string(h.headerLength) + " header + " +
             std::to_string(h.objectLength) + " data), " + std::to_string(remaining) + " remain";
    });
  }
  return check;
}

class Printer {
 public:
  explicit Printer(std::ostream& out) : out_(out) {}

  bool dumpAll(const ByteSupply& supply, std::string& fault) {
    uint64_t count = 0;
    while (true) {
      // One top-level record: its header length, its header, then its data,
      // each read only once the part before it is known to be sound.
      record_.clear();
      if (supply(record_, stm::kHeaderLengthSize) == 0) break;
      if (record_.size() == stm::kHeaderLengthSize) {
        uint32_t headerLength = loadBigEndian16(record_.data());
        if (headerLength >= kSmallestHeader) supply(record_, headerLength - stm::kHeaderLengthSize);
      }
      Check check = checkRecord(record_, 0, record_.size(), base_);
      if (check.fault == Fault::kTruncated && check.headerRead) {
        supply(record_, check.header.size() - record_.size());
        check = checkRecord(record_, 0, record_.size(), base_);
      }
      offsetWidth_ = std::max<int>(6, static_cast<int>(std::to_string(base_ + record_.size()).size()));
      title();
      if (check.fault != Fault::kNone) {
        if (check.headerRead) printHeader(check.header, 0);
        fault = "record at offset " + std::to_string(base_) + " is " +
                (check.fault == Fault::kTruncated ? "truncated" : "malformed") + ": " + check.why;
        return false;
      }
      NameCheck names(record_);
      scan_ = &names;
      printRecord(check.header, 0);
      scan_ = nullptr;
      base_ += record_.size();
      ++count;
    }
    title();
    out_ << pad(std::to_string(base_)) << "  end: " << count << (count == 1 ? " record, " : " records, ") << base_
         << (base_ == 1 ? " byte\n" : " bytes\n");
    return true;
  }

 private:
  // The column titles, once, as wide as the first record's offsets.
  void title() {
    if (titled_) return;
    out_ << pad("offset") << "  record\n";
    titled_ = true;
  }

  std::string pad(const std::string& s) const {
    return std::string(s.size() < static_cast<size_t>(offsetWidth_) ? offsetWidth_ - s.size() : 0, ' ') + s;
  }
  // The start of a line about the byte at `offset` of the record being shown.
  std::string lead(size_t offset, int depth) const {
    return pad(std::to_string(base_ + offset)) + "  " + std::string(static_cast<size_t>(depth) * 2, ' ');
  }

  void printHeader(const Header& h, int depth) {
    out_ << lead(h.offset, depth);
    const uint64_t at = base_ + h.offset;
    stm::RecordKind kind = stm::recordKind(h.id, h.name.empty());
    if (kind == stm::RecordKind::kNull) {
      out_ << "null  id " << h.id;
      if (!h.name.empty()) out_ << "  \"" << displayText(h.name) << "\" (name ignored)";
    } else if (kind == stm::RecordKind::kNewObject) {
      out_ << "new object  id " << h.id << "  \"" << displayText(h.name) << "\"";
      auto earlier = objects_.find(h.id);
      if (earlier != objects_.end()) out_ << " (id already used at " << earlier->second.offset << ")";
      if (earlier != objects_.end() || objects_.size() < kMaxRememberedObjects) objects_[h.id] = Known{at, h.name};
    } else {
      out_ << "back reference  id " << h.id;
      auto target = objects_.find(h.id);
      if (target != objects_.end()) {
        out_ << "  -> \"" << displayText(target->second.name) << "\" at " << target->second.offset;
      } else if (objects_.size() < kMaxRememberedObjects) {
        out_ << "  -> no object with this id before it";
      } else {
        out_ << "  -> not known: more than " << kMaxRememberedObjects << " objects before it";
      }
    }
    out_ << "  H " << h.headerLength << "  L " << h.objectLength << '\n';
  }

  void printRecord(const Header& h, int depth) {
    printHeader(h, depth);
    if (h.fieldsLength < h.headerLength) {
      printRun("header extra", h.offset + h.fieldsLength, h.offset + h.headerLength, depth + 1);
    }
    scanData(h.offset + h.headerLength, h.offset + h.size(), depth + 1);
  }

  // Positions rise through the whole dump (a nested record is scanned before
  // the bytes after it), so the name checks stay linear.
  void scanData(size_t begin, size_t end, int depth) {
    if (depth > kMaxRecordDepth) {
      if (begin < end) {
        out_ << lead(begin, depth) << "(records nested deeper than " << kMaxRecordDepth << " levels shown as bytes)\n";
      }
      printRun("data", begin, end, depth);
      return;
    }
    size_t runStart = begin;
    size_t pos = begin;
    while (pos < end) {
      Check check = checkRecord(record_, pos, end, base_, scan_);
      if (check.fault == Fault::kNone) {
        printRun("data", runStart, pos, depth);
        printRecord(check.header, depth);
        pos += check.header.size();
        runStart = pos;
      } else {
        ++pos;
      }
    }
    printRun("data", runStart, end, depth);
  }

  void printRun(const char* label, size_t begin, size_t end, int depth) {
    for (size_t line = begin; line < end; line += kHexRunBytesPerLine) {
      size_t n = std::min(kHexRunBytesPerLine, end - line);
      out_ << lead(line, depth) << label << "  " << toSpacedHex(std::span<const uint8_t>(record_).subspan(line, n))
           << '\n';
    }
  }

  struct Known {
    uint64_t offset;
    std::u16string name;
  };

  std::ostream& out_;
  Bytes record_;       // the top-level record being shown
  uint64_t base_ = 0;  // its offset in the input
  NameCheck* scan_ = nullptr;
  int offsetWidth_ = 6;
  bool titled_ = false;
  std::map<int32_t, Known> objects_;  // new-object records shown so far, by id
};

}  // namespace

bool dumpRecords(std::span<const uint8_t> data, std::ostream& out, std::string& fault) {
  size_t taken = 0;
  return dumpRecords(
      [&](Bytes& bytes, size_t count) {
        size_t n = std::min(count, data.size() - taken);
        bytes.insert(bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(taken),
                     data.begin() + static_cast<std::ptrdiff_t>(taken + n));
        taken += n;
        return n;
      },
      out, fault);
}

bool dumpRecords(const ByteSupply& supply, std::ostream& out, std::string& fault) {
  return Printer(out).dumpAll(supply, fault);
}

}  // namespace stmtool
