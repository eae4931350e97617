#include "tools/record_dump.h"

#include <cstdio>
#include <map>
#include <ostream>

#include "tools/hex.h"
#include "tools/tokens.h"

namespace stmtool {
namespace {

constexpr uint32_t kMinHeaderLength = 12;  // 2 (H) + 4 (id) + 2 (empty name) + 4 (L)
constexpr size_t kIdOffset = 2;
constexpr size_t kNameOffset = 6;
constexpr uint16_t kLongNameEscape = 0xffff;
constexpr size_t kHexRunBytesPerLine = 16;

enum class Fault { kNone, kTruncated, kMalformed };

struct Header {
  size_t offset = 0;         // of the record within the input
  uint32_t headerLength = 0;  // H
  int32_t id = 0;
  std::u16string name;
  size_t fieldsLength = 0;  // bytes from the record start to the end of the object-length field
  int32_t objectLength = 0;  // L
  size_t size() const { return headerLength + static_cast<size_t>(objectLength); }
};

struct Check {
  Fault fault = Fault::kNone;
  bool headerRead = false;  // all header fields were read, the fault (if any) is about the size
  std::string why;
  Header header;
};

uint32_t loadBigEndian16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t loadBigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::string byteText(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

// Decodes the name text as the object input stream does: one, two and three
// byte forms (over-long forms and a lone 00 included); anything else is
// refused. `text` lies within the header. Returns the empty string and sets
// `why` on failure.
bool decodeName(std::span<const uint8_t> text, size_t textOffset, std::u16string& name, std::string& why) {
  size_t i = 0;
  while (i < text.size()) {
    uint8_t c = text[i];
    size_t width = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 0;
    if (width == 0) {
      why = "service name: byte " + byteText(c) + " at offset " + std::to_string(textOffset + i) +
            " cannot begin a character";
      return false;
    }
    if (i + width > text.size()) {
      why = "service name: the character at offset " + std::to_string(textOffset + i) + " ends beyond the name's " +
            std::to_string(text.size()) + " bytes";
      return false;
    }
    for (size_t k = 1; k < width; ++k) {
      if ((text[i + k] >> 6) != 0x2) {
        why = "service name: byte " + byteText(text[i + k]) + " at offset " + std::to_string(textOffset + i + k) +
              " does not continue a character";
        return false;
      }
    }
    char16_t unit = width == 1   ? c
                    : width == 2 ? static_cast<char16_t>((c & 0x1f) << 6 | (text[i + 1] & 0x3f))
                                 : static_cast<char16_t>((c & 0x0f) << 12 | (text[i + 1] & 0x3f) << 6 |
                                                         (text[i + 2] & 0x3f));
    name += unit;
    i += width;
  }
  return true;
}

// Reads and checks the record that starts at `pos` and must end by `end`.
Check checkRecord(std::span<const uint8_t> data, size_t pos, size_t end) {
  Check check;
  Header& h = check.header;
  h.offset = pos;
  size_t remaining = end - pos;
  auto fail = [&](Fault fault, std::string why) {
    check.fault = fault;
    check.why = std::move(why);
    return check;
  };
  if (remaining < 2) return fail(Fault::kTruncated, "1 byte left where a record's header length needs 2");
  const uint8_t* record = data.data() + pos;
  h.headerLength = loadBigEndian16(record);
  if (h.headerLength < kMinHeaderLength) {
    return fail(Fault::kMalformed, "header length " + std::to_string(h.headerLength) + " is below 12");
  }
  if (h.headerLength > remaining) {
    return fail(Fault::kTruncated, "its header has " + std::to_string(h.headerLength) + " bytes, " +
                                       std::to_string(remaining) + " remain");
  }
  // From here every field must lie within the H header bytes, which are present.
  h.id = static_cast<int32_t>(loadBigEndian32(record + kIdOffset));
  size_t cursor = kNameOffset;
  uint32_t shortLength = loadBigEndian16(record + cursor);
  cursor += 2;
  int64_t textLength = shortLength;
  if (shortLength == kLongNameEscape) {
    if (cursor + 4 > h.headerLength) {
      return fail(Fault::kMalformed, "the service name's length runs past the header length " +
                                         std::to_string(h.headerLength));
    }
    // A negative long length reads as the empty name, as the reader takes it.
    textLength = std::max<int64_t>(0, static_cast<int32_t>(loadBigEndian32(record + cursor)));
    cursor += 4;
  }
  if (static_cast<uint64_t>(textLength) + 4 > h.headerLength - cursor) {
    return fail(Fault::kMalformed, "the service name (" + std::to_string(textLength) +
                                       " bytes) and object length run past the header length " +
                                       std::to_string(h.headerLength));
  }
  size_t textOffset = cursor;
  cursor += static_cast<size_t>(textLength);
  h.objectLength = static_cast<int32_t>(loadBigEndian32(record + cursor));
  cursor += 4;
  h.fieldsLength = cursor;
  if (h.id < 0) return fail(Fault::kMalformed, "object id " + std::to_string(h.id) + " is negative");
  if (h.objectLength < 0) {
    return fail(Fault::kMalformed, "object length " + std::to_string(h.objectLength) + " is negative");
  }
  if (h.id == 0 && h.objectLength != 0) {
    return fail(Fault::kMalformed, "a null record (id 0) has object length " + std::to_string(h.objectLength));
  }
  std::string why;
  if (!decodeName(std::span<const uint8_t>(record + textOffset, static_cast<size_t>(textLength)), pos + textOffset,
                  h.name, why)) {
    return fail(Fault::kMalformed, why);
  }
  check.headerRead = true;
  if (h.size() > remaining) {
    return fail(Fault::kTruncated, "it has " + std::to_string(h.size()) + " bytes (" +
                                       std::to_string(h.headerLength) + " header + " +
                                       std::to_string(h.objectLength) + " data), " + std::to_string(remaining) +
                                       " remain");
  }
  return check;
}

class Printer {
 public:
  Printer(std::span<const uint8_t> data, std::ostream& out) : data_(data), out_(out) {
    offsetWidth_ = std::max<int>(6, static_cast<int>(std::to_string(data.size()).size()));
  }

  bool dumpAll(std::string& fault) {
    out_ << pad("offset") << "  record\n";
    size_t pos = 0;
    size_t count = 0;
    while (pos < data_.size()) {
      Check check = checkRecord(data_, pos, data_.size());
      if (check.fault != Fault::kNone) {
        if (check.headerRead) printHeader(check.header, 0);
        fault = "record at offset " + std::to_string(pos) + " is " +
                (check.fault == Fault::kTruncated ? "truncated" : "malformed") + ": " + check.why;
        return false;
      }
      printRecord(check.header, 0);
      pos += check.header.size();
      ++count;
    }
    out_ << pad(std::to_string(pos)) << "  end: " << count << (count == 1 ? " record, " : " records, ") << pos
         << (pos == 1 ? " byte\n" : " bytes\n");
    return true;
  }

 private:
  std::string pad(const std::string& s) const {
    return std::string(s.size() < static_cast<size_t>(offsetWidth_) ? offsetWidth_ - s.size() : 0, ' ') + s;
  }
  std::string lead(size_t offset, int depth) const {
    return pad(std::to_string(offset)) + "  " + std::string(static_cast<size_t>(depth) * 2, ' ');
  }

  void printHeader(const Header& h, int depth) {
    out_ << lead(h.offset, depth);
    if (h.id == 0) {
      out_ << "null  id 0";
      if (!h.name.empty()) out_ << "  \"" << displayText(h.name) << "\" (name ignored)";
    } else if (!h.name.empty()) {
      out_ << "new object  id " << h.id << "  \"" << displayText(h.name) << "\"";
      auto earlier = objects_.find(h.id);
      if (earlier != objects_.end()) out_ << " (id already used at " << earlier->second.offset << ")";
      objects_[h.id] = Known{h.offset, h.name};
    } else {
      out_ << "back reference  id " << h.id;
      auto target = objects_.find(h.id);
      if (target != objects_.end()) {
        out_ << "  -> \"" << displayText(target->second.name) << "\" at " << target->second.offset;
      } else {
        out_ << "  -> no object with this id before it";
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
      Check check = checkRecord(data_, pos, end);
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
      out_ << lead(line, depth) << label << "  " << toSpacedHex(data_.subspan(line, n)) << '\n';
    }
  }

  struct Known {
    size_t offset;
    std::u16string name;
  };

  std::span<const uint8_t> data_;
  std::ostream& out_;
  int offsetWidth_;
  std::map<int32_t, Known> objects_;  // new-object records shown so far, by id
};

}  // namespace

bool dumpRecords(std::span<const uint8_t> data, std::ostream& out, std::string& fault) {
  return Printer(data, out).dumpAll(fault);
}

}  // namespace stmtool
