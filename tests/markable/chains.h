// Markable streams wired to the recording and scripted doubles, and byte
// helpers that spell bytes as letters so that expectations read like the
// sequences they check.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "markable/markable_input.h"
#include "markable/markable_output.h"
#include "support/stream_doubles.h"

namespace stm::test {

inline Sequence<BYTE> letters(std::string_view s) {
  return Sequence<BYTE>(reinterpret_cast<const BYTE*>(s.data()), static_cast<INT32>(s.size()));
}
inline std::string text(const Sequence<BYTE>& s) {
  return std::string(reinterpret_cast<const char*>(s.getConstArray()), static_cast<size_t>(s.getLen()));
}
inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Every writeBytes call that reached `sink`, one string per call.
inline std::vector<std::string> writesOf(const RecordingOutputStream& sink) {
  std::vector<std::string> out;
  for (const Bytes& w : sink.writes) out.push_back(text(w));
  return out;
}
using Writes = std::vector<std::string>;

// A markable output stream chained to a recording next stream.
struct OutputChain {
  XInterfaceRef object = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
  XOutputStreamRef out{object, kQuery};
  XMarkableStreamRef marks{object, kQuery};
  XActiveDataSourceRef source{object, kQuery};
  RecordingOutputStream* sink = new RecordingOutputStream;
  XOutputStreamRef sinkRef{sink};

  OutputChain() { source->setOutputStream(sinkRef); }
  void write(std::string_view s) { out->writeBytes(letters(s)); }
};

// A markable input stream reading from a scripted source.
struct InputChain {
  explicit InputChain(std::string_view script = "ABCDEFGHIJKLMNOP")
      : source(new ScriptedInputStream(Bytes(script.begin(), script.end()))), sourceRef(source) {
    sink->setInputStream(sourceRef);
  }

  // readBytes of `count`; the delivered bytes as letters.
  std::string read(INT32 count) {
    Sequence<BYTE> data;
    INT32 n = in->readBytes(data, count);
    EXPECT_EQ(n, data.getLen());
    return text(data);
  }
  std::string readSome(INT32 maximum) {
    Sequence<BYTE> data;
    INT32 n = in->readSomeBytes(data, maximum);
    EXPECT_EQ(n, data.getLen());
    return text(data);
  }
  // The calls the source saw since the last look.
  std::vector<ScriptedInputStream::Call> takeCalls() { return std::exchange(source->calls, {}); }

  XInterfaceRef object = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
  XInputStreamRef in{object, kQuery};
  XMarkableStreamRef marks{object, kQuery};
  XActiveDataSinkRef sink{object, kQuery};
  ScriptedInputStream* source;
  XInputStreamRef sourceRef;
};

using Calls = std::vector<ScriptedInputStream::Call>;

// Runs `call` and expects the IllegalArgumentException of an unknown mark id:
// empty message, no context, argument position 0.
inline void expectUnknownMark(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const IllegalArgumentException& e) {
    EXPECT_TRUE(e.Message.isEmpty());
    EXPECT_FALSE(e.Context.is());
    EXPECT_EQ(e.ArgumentPosition, 0);
  }
}

}  // namespace stm::test
