// component: a host program for the transit component. It loads the stream
// module and the component's own module (libtransit.so), builds a small
// network (two lines that share a station), keeps it in a file through
// object output -> markable output -> file, and reads it back twice through
// file -> markable input -> object input with an allow-list: once allowing
// both services, when every station comes back and the shared one once; and
// once allowing lines only, when each line keeps an empty place for every
// station, the shared one included.
#include <cstdio>
#include <string>
#include <vector>

#include "host/allow_list.h"   // host::OAllowList, createAllowListedObjectInputStream
#include "host/file_stream.h"  // host::openFileOutputStream, host::openFileInputStream
#include "host/host.h"
#include "host/module_folder.h"  // host::setModuleFolder
#include "host/text.h"           // toUtf8
#include "tarn/streams.h"
#include "transit.h"  // the component's interfaces and service names

using namespace tarn;
using namespace transit;

namespace {

XStationRef newStation(host::Host& host, const char16_t* name, INT32 zone) {
  XStationRef station = host.create<XStation>(kStationService);
  station->setName(OUString(name));
  station->setZone(zone);
  return station;
}

XLineRef newLine(host::Host& host, const char16_t* name, const std::vector<XStationRef>& stops) {
  XLineRef line = host.create<XLine>(kLineService);
  line->setName(OUString(name));
  for (const XStationRef& stop : stops) line->addStop(XPersistObjectRef(stop, kQuery));
  return line;
}

// Writes the network: two lines, "Central" on both.
void writeNetwork(host::Host& host, const std::string& path) {
  XStationRef central = newStation(host, u"Central", 1);
  XLineRef north = newLine(host, u"North", {central, newStation(host, u"Harbour", 2)});
  XLineRef east = newLine(host, u"East", {central, newStation(host, u"Market", 1), newStation(host, u"Airport", 3)});

  // object output -> markable output -> file
  XObjectOutputStreamRef out = host.create<XObjectOutputStream>(u"com.brix.quill.io.ObjectOutputStream");
  XOutputStreamRef marks = host.create<XOutputStream>(u"com.brix.quill.io.MarkableOutputStream");
  XActiveDataSourceRef(out, kQuery)->setOutputStream(marks);
  XActiveDataSourceRef(marks, kQuery)->setOutputStream(host::openFileOutputStream(path));
  // Central goes with North as a record; East refers back to it.
  out->writeObject(XPersistObjectRef(north, kQuery));
  out->writeObject(XPersistObjectRef(east, kQuery));
  out->closeOutput();  // closes the whole chain and the file
}

// Reads the two lines back, creating only the services of `allowed`.
std::vector<XLineRef> readNetwork(host::Host& host, const host::OModule& streams, const std::string& path,
                                  const std::vector<OUString>& allowed) {
  host::OAllowList allowList(host.serviceFactory(), allowed, {.perStream = 100});
  XObjectInputStreamRef in = host::createAllowListedObjectInputStream(streams, host.serviceManager(), allowList);
  XInputStreamRef unmarks = host.create<XInputStream>(u"com.brix.quill.io.MarkableInputStream");
  XActiveDataSinkRef(unmarks, kQuery)->setInputStream(host::openFileInputStream(path));
  XActiveDataSinkRef(in, kQuery)->setInputStream(unmarks);
  std::vector<XLineRef> lines;
  try {
    lines.emplace_back(in->readObject(), kQuery);
    lines.emplace_back(in->readObject(), kQuery);
  } catch (...) {
    in->closeInput();
    throw;
  }
  in->closeInput();
  return lines;
}

std::string stopText(const XPersistObjectRef& stop) {
  XStationRef station(stop, kQuery);
  if (!station.is()) return "(empty)";
  return host::toUtf8(station->getName()) + " zone " + std::to_string(station->getZone());
}

void print(const char* title, const std::vector<XLineRef>& lines) {
  std::printf("%s\n", title);
  for (const XLineRef& line : lines) {
    std::printf("  %s:", host::toUtf8(line->getName()).c_str());
    for (INT32 i = 0; i < line->getStopCount(); ++i)
      std::printf("%s %s", i == 0 ? "" : ",", stopText(line->getStop(i)).c_str());
    std::printf("\n");
  }
}

bool roundTrip(host::Host& host, const host::OModule& streams, const std::string& path) {
  writeNetwork(host, path);

  // Both services allowed: every station comes back, Central once for both lines.
  std::vector<XLineRef> full = readNetwork(host, streams, path, {OUString(kLineService), OUString(kStationService)});
  print("read with stations and lines allowed:", full);
  if (full.size() != 2 || !full[0].is() || !full[1].is()) return false;
  if (full[0]->getStopCount() != 2 || full[1]->getStopCount() != 3) return false;
  const bool sharedOnce = full[0]->getStop(0).is() && full[0]->getStop(0) == full[1]->getStop(0);

  // Lines only: every station record is passed over, and each line keeps an
  // empty place for it, Central's back reference in East included.
  std::vector<XLineRef> linesOnly = readNetwork(host, streams, path, {OUString(kLineService)});
  print("read with lines allowed only:", linesOnly);
  if (linesOnly.size() != 2 || !linesOnly[0].is() || !linesOnly[1].is()) return false;
  bool allEmpty = linesOnly[0]->getStopCount() == 2 && linesOnly[1]->getStopCount() == 3;
  for (const XLineRef& line : linesOnly) {
    for (INT32 i = 0; i < line->getStopCount(); ++i) allEmpty = allEmpty && !line->getStop(i).is();
  }
  std::printf("shared station once: %s; lines kept their places without stations: %s\n", sharedOnce ? "yes" : "no",
              allEmpty ? "yes" : "no");
  return sharedOnce && allEmpty;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "transit.bin";
  try {
    host::Host host;
    const host::OModule& streams = host.loadModule(host::kStreamModule);
    // The component's module, by its file name from a folder searched first;
    // the stream module came from the host's own folder.
    host::setModuleFolder(TRANSIT_MODULE_FOLDER);
    host.loadModule("libtransit.so");
    return roundTrip(host, streams, path) ? 0 : 1;
  } catch (const plin::OBaseException& e) {
    std::fprintf(stderr, "component: %s\n", e.what());
    return 1;
  }
}
