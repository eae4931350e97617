// The module's four entry points, reached as a host reaches them: through
// dlopen and dlsym of the built module.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/registry.h"
#include "module_fixture.h"

namespace frametest {
namespace {

using tarn::Sequence;
using tarn::XRegistryKeyRef;
using tarn::XSingleServiceFactoryRef;

// ---- Exported symbols

// The names of the global symbols that the shared object at `path` defines in
// its dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const std::string& path) {
  // Reads the whole file into memory. A path that cannot be opened gives an empty image, so the
  // first read below throws "truncated ELF" instead of returning an empty set that looks like a
  // module without exports.
  std::ifstream file(path, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto read = [&](size_t offset, auto& value) {
    // The offset is compared first because the subtraction is unsigned and would wrap for an
    // offset past the end. Subtracting rather than adding sizeof(value) also keeps a huge offset
    // from wrapping round to a small sum.
    if (offset > image.size() || image.size() - offset < sizeof(value)) throw std::runtime_error("truncated ELF");
    // Copying avoids reading a struct through a pointer that may not be aligned for it.
    std::memcpy(&value, image.data() + offset, sizeof(value));
  };
  Elf64_Ehdr header;
  read(0, header);
  // The Elf64 structures used from here on only fit a 64-bit file, so the class is checked along
  // with the magic bytes before any section offset is used.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error("not a 64-bit ELF file");
  }
  auto section = [&](size_t index) {
    Elf64_Shdr s;
    read(header.e_shoff + index * sizeof(Elf64_Shdr), s);
    return s;
  };
  std::set<std::string> names;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) continue;
    // For a dynamic symbol table, sh_link is the section index of the string table that its
    // st_name offsets point into.
    Elf64_Shdr strings = section(symbols.sh_link);
    for (size_t k = 0; k < symbols.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym sym;
      read(symbols.sh_offset + k * sizeof(Elf64_Sym), sym);
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      const unsigned type = ELF64_ST_TYPE(sym.st_info);
      // Undefined entries are imports, and local ones cannot be found by dlsym. Weak symbols are
      // kept on purpose of the comparison: an inline function or template instance that leaks out
      // of the module appears in the result.
      if (sym.st_shndx == SHN_UNDEF || bind == STB_LOCAL || type == STT_SECTION || type == STT_FILE) continue;
      if (sym.st_name >= strings.sh_size) throw std::runtime_error("bad symbol name");
      const char* begin = image.data() + strings.sh_offset + sym.st_name;
      names.emplace(begin, strnlen(begin, strings.sh_size - sym.st_name));
    }
  }
  return names;
}

TEST(ModuleExports, ExactlyTheFourEntryPoints) {
  // Comparing whole sets fails for a missing entry point and equally for an additional exported
  // name.
  EXPECT_EQ(definedDynamicSymbols(STM_MODULE_PATH),
            (std::set<std::string>{"GetVersionInfo", "exService_getFactory", "exService_getSmartFactory",
                                   "exService_writeRegEntry"}));
}

// ---- Factory lookup

class FactoryLookup : public LoadedModule {
 protected:
  XInterfaceRef factoryFor(const char16_t* name) { return module->getFactory(OUString(name), host.serviceFactory()); }
};

TEST_F(FactoryLookup, EachImplementationNameYieldsAFactoryForItsClass) {
  for (const ServiceNames& s : kServices) {
    SCOPED_TRACE(utf8(s.implementation));
    XInterfaceRef raw = factoryFor(s.implementation);
    ASSERT_TRUE(raw.is());
    // Checked while raw is the only reference the test holds, before the queries below make more.
    // A count of 2 here would mean that adopting the record had added a reference nobody gives
    // back.
    EXPECT_EQ(weakObjectOf(raw)->referenceCount(), 1);  // the record's own count, adopted
    XSingleServiceFactoryRef factory(raw, tarn::kQuery);
    ASSERT_TRUE(factory.is());
    tarn::XServiceInfoRef factoryInfo(raw, tarn::kQuery);
    ASSERT_TRUE(factoryInfo.is());
    // The factory itself must answer with the implementation's name and service, before any
    // instance exists.
    EXPECT_EQ(utf8(factoryInfo->getImplementationName()), utf8(s.implementation));
    EXPECT_TRUE(factoryInfo->supportsService(OUString(s.service)));

    // Asking the created object for its name as well catches a table row that pairs the right name
    // with another class's constructor.
    tarn::XServiceInfoRef made(factory->createInstance(), tarn::kQuery);
    ASSERT_TRUE(made.is());
    EXPECT_EQ(utf8(made->getImplementationName()), utf8(s.implementation));
  }
}

TEST_F(FactoryLookup, NamesOutsideTheTableYieldTheEmptyRecord) {
  for (const char16_t* name : {
           // the markable output stream's name with the "comp" segment the others have
           u"com.brix.quill.comp.extensions.stm.MarkableOutputStream",
           // service names are not implementation names
           u"com.brix.quill.io.Pipe",
           u"com.brix.quill.io.MarkableOutputStream",
           // other letter case
           u"com.brix.quill.comp.extensions.stm.pipe",
           u"COM.BRIX.QUILL.COMP.EXTENSIONS.STM.PIPE",
           // prefixes and extensions of a name
           u"com.brix.quill.comp.extensions.stm.Pip",
           u"com.brix.quill.comp.extensions.stm.PipeX",
           u"",
       }) {
    // The lookup has to be an exact match: comparing without case, or only up to the shorter
    // length, would find a factory for some of these names.
    EXPECT_FALSE(factoryFor(name).is()) << utf8(name);
  }
}

TEST_F(FactoryLookup, SmartFactoryKnowsOnlyItsThreeNames) {
  const std::set<std::string> known{"com.brix.quill.comp.extensions.stm.MarkableInputStream",
                                    "com.brix.quill.comp.extensions.stm.DataOutputStream",
                                    "com.brix.quill.comp.extensions.stm.Pipe"};
  // A non-null object to start from, so that an out parameter left alone can be told from one set
  // to null. Which object it is does not matter.
  const XInterfaceRef sentinel(static_cast<tarn::XInterface*>(host::createRegistry().get()));
  for (const ServiceNames& s : kServices) {
    const std::string name = utf8(s.implementation);
    SCOPED_TRACE(name);
    // Set again for each name, so that a factory found in one turn cannot pass for the result of
    // the next.
    XInterfaceRef out = sentinel;
    const bool found = module->getSmartFactory(name.c_str(), host.serviceFactory(), out);
    if (known.count(name) != 0) {
      EXPECT_TRUE(found);
      XSingleServiceFactoryRef factory(out, tarn::kQuery);
      ASSERT_TRUE(factory.is());
      tarn::XServiceInfoRef made(factory->createInstance(), tarn::kQuery);
      ASSERT_TRUE(made.is());
      EXPECT_EQ(utf8(made->getImplementationName()), name);
    } else {
      EXPECT_FALSE(found);
      // On failure the function must report false and also leave the caller's reference as it was.
      EXPECT_EQ(out.get(), sentinel.get());
    }
  }
  XInterfaceRef out = sentinel;
  EXPECT_FALSE(module->getSmartFactory("com.brix.quill.io.Pipe", host.serviceFactory(), out));
  EXPECT_EQ(out.get(), sentinel.get());
}

// ---- Registration

struct RegistryCall {
  std::string key;  // name of the key called
  std::string operation;
  std::string argument;
  // Memberwise equality lets a test compare a whole log with one EXPECT_EQ.
  friend bool operator==(const RegistryCall&, const RegistryCall&) = default;
};

// Used by the test framework to print entries when logs differ, for example as
// <given>.createKey(/a/VELT/SERVICES).
std::ostream& operator<<(std::ostream& os, const RegistryCall& c) {
  return os << c.key << "." << c.operation << "(" << c.argument << ")";
}

// A registry key that records every call made on it or on the keys it hands
// out, in one log. createKey returns a new recording key named by its argument.
class RecordingRegistryKey : public tarn::XRegistryKey, public tarn::OWeakObject {
 public:
  // Every key made by createKey shares this log, so calls on different keys stay in the order in
  // which they happened.
  RecordingRegistryKey(std::string name, std::shared_ptr<std::vector<RegistryCall>> log)
      : name_(std::move(name)), log_(std::move(log)) {}

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const tarn::Uik& key, XInterfaceRef& out) override {
    if (key == XRegistryKey::getStaticUik()) {
      out = static_cast<XRegistryKey*>(this);
      return true;
    }
    return OWeakObject::queryInterface(key, out);
  }

  OUString getKeyName() override {
    log_->push_back({name_, "getKeyName", ""});
    return host::fromUtf8(name_);
  }
  XRegistryKeyRef createKey(const OUString& name) override {
    log_->push_back({name_, "createKey", utf8(name)});
    // The new key is named by the argument alone, not joined to the parent's name, so expected
    // entries for it use exactly the string passed to createKey.
    return XRegistryKeyRef(new RecordingRegistryKey(utf8(name), log_));
  }
  XRegistryKeyRef openKey(const OUString& name) override {
    log_->push_back({name_, "openKey", utf8(name)});
    // Finds nothing, but the call is still logged, so a module that tried to open keys would fail
    // the exact comparison of the log.
    return XRegistryKeyRef();
  }
  Sequence<OUString> getKeyNames() override {
    log_->push_back({name_, "getKeyNames", ""});
    return Sequence<OUString>();
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<RegistryCall>> log_;
};

TEST_F(LoadedModule, RegistrationMakesFourteenCreateKeyCallsInTableOrder) {
  auto log = std::make_shared<std::vector<RegistryCall>>();
  XRegistryKeyRef given(new RecordingRegistryKey("<given>", log));
  EXPECT_TRUE(module->writeRegEntry(given));

  std::vector<RegistryCall> expected;
  for (const ServiceNames& s : kServices) {
    // Each row gives two calls. For implementation a.P and service b.P they are
    // createKey("/a.P/VELT/SERVICES") on the given key, then createKey("b.P") on the key that
    // returned. Seven rows make fourteen calls.
    const std::string keyName = "/" + utf8(s.implementation) + "/VELT/SERVICES";
    expected.push_back({"<given>", "createKey", keyName});
    expected.push_back({keyName, "createKey", utf8(s.service)});
  }
  EXPECT_EQ(*log, expected);
}

TEST_F(LoadedModule, RegistrationWritesTheServiceTree) {
  // Uses the host's own registry instead of the recorder, so this checks the resulting tree,
  // including the levels that a single path with slashes has to create.
  XRegistryKeyRef root = host::createRegistry();
  EXPECT_TRUE(module->writeRegEntry(root));
  std::string expected = "/\n";
  // Four lines per row, each level indented two spaces further. The rows follow kServices, so the
  // dump must list the implementations in that order too.
  for (const ServiceNames& s : kServices) {
    const std::string key = "/" + utf8(s.implementation);
    expected += "  " + key + "\n";
    expected += "    " + key + "/VELT\n";
    expected += "      " + key + "/VELT/SERVICES\n";
    expected += "        " + key + "/VELT/SERVICES/" + utf8(s.service) + "\n";
  }
  EXPECT_EQ(host::dumpRegistry(root), expected);
}

// A registry key whose every create fails.
class FailingRegistryKey : public tarn::XRegistryKey, public tarn::OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const tarn::Uik& key, XInterfaceRef& out) override {
    return OWeakObject::queryInterface(key, out);
  }
  OUString getKeyName() override { return OUString(u"/"); }
  XRegistryKeyRef createKey(const OUString&) override {
    // Thrown by the first create, so the exception has to travel out through the module's entry
    // point to the test.
    throw tarn::IllegalArgumentException(OUString(u"read-only"), XInterfaceRef(), 0);
  }
  XRegistryKeyRef openKey(const OUString&) override { return XRegistryKeyRef(); }
  Sequence<OUString> getKeyNames() override { return Sequence<OUString>(); }
};

TEST_F(LoadedModule, RegistrationPassesRegistryExceptionsOn) {
  XRegistryKeyRef failing(new FailingRegistryKey());
  try {
    module->writeRegEntry(failing);
    // Reached only if writeRegEntry returns normally, which would mean the failure was swallowed,
    // whatever value it returned.
    ADD_FAILURE() << "no exception";
  } catch (const tarn::IllegalArgumentException& e) {
    EXPECT_EQ(utf8(e.Message), "read-only");
  }
}

// ---- Version record

TEST_F(LoadedModule, VersionRecordHoldsTheBuildFields) {
  host::VersionInfo info = module->versionInfo();
  // These are fixed values: a record filled from the compiler's date and time would differ from
  // them at the next build.
  EXPECT_EQ(info.buildTime, "17:25:01");
  EXPECT_EQ(info.buildDate, "Mar 15 2000");
  EXPECT_EQ(info.firstVersion, "569");
  EXPECT_EQ(info.letter, 'b');
  EXPECT_EQ(info.secondVersion, "4980");
}

TEST(VersionRecord, EachCallGivesANewRecordWithEqualContent) {
  // Loads the module directly because the test needs the raw blocks, not the parsed form that
  // versionInfo gives.
  void* handle = dlopen(STM_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto getVersionInfo = reinterpret_cast<GetVersionInfo_t>(dlsym(handle, "GetVersionInfo"));
  ASSERT_NE(getVersionInfo, nullptr);
  // The caller owns each block and releases it with delete[], so the module must allocate it with
  // new[].
  std::unique_ptr<char[]> first(getVersionInfo());
  std::unique_ptr<char[]> second(getVersionInfo());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Both blocks are alive here, so different addresses prove separate records. Had the first been
  // freed already, the allocator could have handed out its address again.
  EXPECT_NE(first.get(), second.get());
  // Only the fields up to their terminators are defined.
  auto fields = [](const char* block) {
    host::VersionRecord record;
    // Copies the full record size, so a returned block must be at least that long even where its
    // bytes are not defined.
    std::memcpy(record.data(), block, record.size());
    host::VersionInfo i = host::parseVersionRecord(record);
    return std::vector<std::string>{i.buildTime, i.buildDate, i.firstVersion, std::string(1, i.letter),
                                    i.secondVersion};
  };
  EXPECT_EQ(fields(first.get()), fields(second.get()));
  // Looks at the raw byte without the parser, so a layout shift made in both the module and the
  // parser would still show.
  EXPECT_EQ(static_cast<unsigned char>(first[45]), 0x62);
  // Both blocks are released before the handle is closed, so nothing obtained from the module
  // outlives it.
  first.reset();
  second.reset();
  dlclose(handle);
}

}  // namespace
}  // namespace frametest
