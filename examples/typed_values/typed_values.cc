// typed_values: the stream services as a component uses them. The program
// loads the stream module into a host, creates a pipe, a data output stream
// and a data input stream through the service manager by service name, chains
// them, writes typed values and reads them back.
//
// Build against an installed stm: cmake -S . -B build -DCMAKE_PREFIX_PATH=<prefix>
#include <cstdio>

#include "host/host.h"     // host::Host: registry, service manager, loaded modules
#include "host/text.h"     // toUtf8, fromUtf8
#include "tarn/streams.h"  // the stream interfaces; tarn/exceptions.h comes with them

using namespace tarn;

namespace {

// Everything created through the host is released before the host goes: the
// module's code behind the objects goes with the host.
bool writeAndReadBack(host::Host& host) {
  // The pipe is one object with a writing and a reading side.
  XOutputStreamRef pipeOut = host.create<XOutputStream>(u"com.brix.quill.io.Pipe");
  XInputStreamRef pipeIn(pipeOut, kQuery);

  // data output -> pipe -> data input
  XDataOutputStreamRef out = host.create<XDataOutputStream>(u"com.brix.quill.io.DataOutputStream");
  XDataInputStreamRef in = host.create<XDataInputStream>(u"com.brix.quill.io.DataInputStream");
  XActiveDataSourceRef(out, kQuery)->setOutputStream(pipeOut);
  XActiveDataSinkRef(in, kQuery)->setInputStream(pipeIn);

  out->writeUTF(OUString(u"hello"));  // 00 05 68 65 6c 6c 6f
  out->writeLong(-2);                 // ff ff ff fe
  out->writeDouble(0.5);              // 3f e0 00 00 00 00 00 00
  out->closeOutput();                 // closes the pipe's writing side too

  OUString text = in->readUTF();
  INT32 number = in->readLong();
  double half = in->readDouble();
  bool ended = false;
  try {
    in->readByte();
  } catch (const UnexpectedEOFException&) {
    ended = true;  // the writer has closed and every byte is read
  }
  in->closeInput();  // clears the chain links, which hold the streams alive

  std::printf("read back \"%s\", %d, %g; then the end of the data: %s\n", host::toUtf8(text).c_str(), number, half,
              ended ? "yes" : "no");
  return text == OUString(u"hello") && number == -2 && half == 0.5 && ended;
}

}  // namespace

int main() {
  try {
    host::Host host;
    // A bare file name: looked for in the module folders, the last of them
    // lib/stm/modules where `cmake --install` put it (STM_MODULE_DIR or
    // host::setModuleFolder name a folder to search first).
    host.loadModule(host::kStreamModule);
    return writeAndReadBack(host) ? 0 : 1;
  } catch (const plin::OBaseException& e) {
    std::fprintf(stderr, "typed_values: %s\n", e.what());
    return 1;
  }
}
