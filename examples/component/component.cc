// component: a host program for the transit component. It loads the stream
// module and the component's own module (libtransit.so), builds a small
// network (two lines that share a station), keeps it in a file through
// object output -> markable output -> file, and reads it back twice through
// file -> markable input -> object input with an allow-list: once allowing
// both services, when every station comes back and the shared one once; and
// once allowing lines only, when each line keeps an empty place for every
// station, the shared one included.
//
// `component write FILE` only writes the network, `component read FILE` only
// reads one and prints it. component_v2 is the same program with version 2 of
// the module loaded (CMakeLists.txt), whose stations have platforms: each of
// the two reads what the other wrote (see transit_module.cc).
#include <cstdio>
#include <string>
#include <vector>

#include "host/allow_list.h"     // host::OAllowList, createAllowListedObjectInputStream
#include "host/closing_chain.h"  // host::ClosingChain
#include "host/file_stream.h"    // host::openFileOutputStream, host::openFileInputStream
#include "host/host.h"
#include "host/module_folder.h"  // host::setModuleFolder
#include "host/text.h"           // toUtf8
#include "tarn/streams.h"
#include "transit.h"  // the component's interfaces and service names

using namespace tarn;
using namespace transit;

namespace {

// A station; with version 2 of the module loaded, with its platforms too.
XStationRef newStation(host::Host& host, const char16_t* name, INT32 zone, INT32 platforms) {
  XStationRef station = host.create<XStation>(kStationService);
  station->setName(OUString(name));
  station->setZone(zone);
  if (XPlatformsRef withPlatforms(station, kQuery); withPlatforms.is()) withPlatforms->setPlatforms(platforms);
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
  XStationRef central = newStation(host, u"Central", 1, 4);
  XLineRef north = newLine(host, u"North", {central, newStation(host, u"Harbour", 2, 2)});
  XLineRef east =
      newLine(host, u"East", {central, newStation(host, u"Market", 1, 3), newStation(host, u"Airport", 3, 6)});

  // object output -> markable output -> file, which is replaced whole
  XObjectOutputStreamRef out = host.create<XObjectOutputStream>(u"com.brix.quill.io.ObjectOutputStream");
  XOutputStreamRef marks = host.create<XOutputStream>(u"com.brix.quill.io.MarkableOutputStream");
  host::ClosingChain<XObjectOutputStream> chain(out);  // closes it on leaving the scope
  XActiveDataSourceRef(out, kQuery)->setOutputStream(marks);
  XActiveDataSourceRef(marks, kQuery)->setOutputStream(host::openFileOutputStream(path, host::FileMode::kReplace));
  // Central goes with North as a record; East refers back to it.
  chain->writeObject(XPersistObjectRef(north, kQuery));
  chain->writeObject(XPersistObjectRef(east, kQuery));
  chain.close();  // closeOutput delivers the bytes: the file is replaced now, or this throws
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
  std::string text = host::toUtf8(station->getName()) + " zone " + std::to_string(station->getZone());
  XPlatformsRef platforms(stop, kQuery);  // answered by version 2 of the module
  if (!platforms.is()) return text;
  const INT32 count = platforms->getPlatforms();
  return text + (count == kPlatformsNotKnown ? " (platforms not known)" : " (" + std::to_string(count) + " platforms)");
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

// Reads the network of `path` with both services allowed and prints it.
bool readAndPrint(host::Host& host, const host::OModule& streams, const std::string& path) {
  std::vector<XLineRef> lines = readNetwork(host, streams, path, {OUString(kLineService), OUString(kStationService)});
  print(("read " + path + ":").c_str(), lines);
  return lines.size() == 2 && lines[0].is() && lines[1].is() && lines[0]->getStopCount() == 2 &&
         lines[1]->getStopCount() == 3;
}

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const bool oneWay = command == "write" || command == "read";
  if (argc > 3 || oneWay != (argc == 3)) {
    std::fprintf(stderr, "usage: component [FILE] | component write FILE | component read FILE\n");
    return 2;
  }
  const std::string path = oneWay ? argv[2] : argc > 1 ? argv[1] : "transit.bin";
  try {
    host::Host host;
    const host::OModule& streams = host.loadModule(host::kStreamModule);
    // The component's module, by its file name from a folder searched first;
    // the stream module came from the host's own folder.
    host::setModuleFolder(TRANSIT_MODULE_FOLDER);
    host.loadModule("libtransit.so");
    if (command == "write") {
      writeNetwork(host, path);
      return 0;
    }
    if (command == "read") return readAndPrint(host, streams, path) ? 0 : 1;
    return roundTrip(host, streams, path) ? 0 : 1;
  } catch (const plin::OBaseException& e) {
    std::fprintf(stderr, "component: %s\n", e.what());
    return 1;
  }
}
