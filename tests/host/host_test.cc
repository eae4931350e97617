// The host's registry, service manager and module loader, and the host with
// the library's module loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/module_fixture.h"
#include "host/host.h"
#include "host/registry.h"
#include "host/text.h"

namespace hosttest {
namespace {

using namespace frametest;

using tarn::Sequence;
using tarn::XRegistryKeyRef;

// Converts a name sequence to UTF-8 strings in its own order, so one comparison checks the names,
// their count and their order, and a mismatch prints as readable text.
std::vector<std::string> namesOf(const Sequence<OUString>& names) {
  std::vector<std::string> out;
  for (tarn::INT32 i = 0; i < names.getLen(); ++i) out.push_back(utf8(names[i]));
  return out;
}

// ---- Registry

TEST(Registry, CreateKeyMakesTheWholePathAndNamesKeysByFullPath) {
  // The single createKey call for "/a/b/c" has to make "a" and "b" on the way. Opening "a/b"
  // afterwards proves that the middle key exists in its own right.
  XRegistryKeyRef root = host::createRegistry();
  EXPECT_EQ(utf8(root->getKeyName()), "/");
  XRegistryKeyRef leaf = root->createKey(OUString(u"/a/b/c"));
  ASSERT_TRUE(leaf.is());
  EXPECT_EQ(utf8(leaf->getKeyName()), "/a/b/c");
  XRegistryKeyRef middle = root->openKey(OUString(u"a/b"));
  ASSERT_TRUE(middle.is());
  EXPECT_EQ(utf8(middle->getKeyName()), "/a/b");
  // getKeyNames lists children by their last segment ("c"), while getKeyName gives the full path
  // ("/a/b/c").
  EXPECT_EQ(namesOf(middle->getKeyNames()), std::vector<std::string>{"c"});
}

TEST(Registry, CreateKeyReturnsAnExistingKeyAsItIs) {
  XRegistryKeyRef root = host::createRegistry();
  XRegistryKeyRef first = root->createKey(OUString(u"a/b"));
  first->createKey(OUString(u"kept"));
  // One leading slash makes no difference below the root: "/a/b" and "a/b" lead to the same key.
  XRegistryKeyRef again = root->createKey(OUString(u"/a/b"));
  EXPECT_TRUE(again == first);
  // The child made through the first reference is still there, so the second createKey did not put
  // an empty key in place of the old one.
  EXPECT_EQ(namesOf(again->getKeyNames()), std::vector<std::string>{"kept"});
  EXPECT_EQ(namesOf(root->getKeyNames()), std::vector<std::string>{"a"});
}

TEST(Registry, SubKeysAreListedInCreationOrder) {
  XRegistryKeyRef root = host::createRegistry();
  // The second "alpha" finds the existing key, so it neither adds an entry nor moves the name
  // behind "mid".
  for (const char16_t* name : {u"zeta", u"alpha", u"mid", u"alpha"}) root->createKey(OUString(name));
  EXPECT_EQ(namesOf(root->getKeyNames()), (std::vector<std::string>{"zeta", "alpha", "mid"}));
}

TEST(Registry, EmptySegmentIsRefusedAndCreatesNothing) {
  XRegistryKeyRef root = host::createRegistry();
  // Each name has an empty segment in a different place: "" and "/" hold nothing else, "a//b" has
  // it in the middle, "a/" at the end, and "//a" at the front once the one permitted leading slash
  // is taken off.
  for (const char16_t* bad : {u"", u"/", u"a//b", u"a/", u"//a"}) {
    try {
      root->createKey(OUString(bad));
      ADD_FAILURE() << "created " << utf8(bad);
    } catch (const tarn::IllegalArgumentException& e) {
      EXPECT_EQ(utf8(e.Message), "empty segment in the registry key name");
      // The message is the same for every bad name; only the cause carries the name, in quotes.
      EXPECT_EQ(e.Cause, "\"" + utf8(bad) + "\"");
    }
    // The same names are no error for openKey, which answers with an empty reference as it does
    // for a missing key.
    EXPECT_FALSE(root->openKey(OUString(bad)).is()) << utf8(bad);
  }
  // "a//b" and "a/" begin with a usable segment. The whole name must therefore be checked before
  // the first key is made, or a stray "a" would be left under the root.
  EXPECT_EQ(root->getKeyNames().getLen(), 0);
}

TEST(Registry, OpenKeyOfAMissingKeyIsEmpty) {
  XRegistryKeyRef root = host::createRegistry();
  root->createKey(OUString(u"a"));
  // Here the path breaks off at its last segment, below an existing key; in the next line it
  // breaks off at the first.
  EXPECT_FALSE(root->openKey(OUString(u"a/b")).is());
  EXPECT_FALSE(root->openKey(OUString(u"b")).is());
}

TEST(Registry, DumpIndentsEachKeyByItsDepth) {
  XRegistryKeyRef root = host::createRegistry();
  root->createKey(OUString(u"b/x"));
  root->createKey(OUString(u"a"));
  // The dump goes depth first with two spaces a level, so "/b/x" comes before "/a". Siblings keep
  // their creation order here too: "b" stays ahead of "a".
  EXPECT_EQ(host::dumpRegistry(root),
            "/\n"
            "  /b\n"
            "    /b/x\n"
            "  /a\n");
}

// Decoding marks malformed input byte by byte: the stray 80, the pair C0 AF and the cut-off pair
// E2 82 are five bad bytes and give five U+FFFD, not one for each faulty sequence. The letters
// between them survive.
TEST(Text, Utf8RoundTripsAndMarksMalformedBytes) {
  // The literal is split before "e" because a hex escape takes in every hex digit that follows it;
  // unsplit, \x9F and the "e" would be read as one escape. The malformed bytes below are split for
  // the same reason.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xF0\x9D\x84\x9E";  // "Grüße € 𝄞"
  OUString units = host::fromUtf8(text);
  EXPECT_EQ(units.getLength(), 10);  // the last one a surrogate pair
  EXPECT_EQ(host::toUtf8(units), text);
  // a stray continuation byte, an overlong '/', a truncated sequence
  EXPECT_TRUE(host::fromUtf8("a\x80"
                             "b\xC0\xAF"
                             "c\xE2\x82") == OUString(u"a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD"));
  const char16_t loneSurrogate[] = {u'x', 0xD800, 0};
  EXPECT_EQ(host::toUtf8(OUString(loneSurrogate)), "x\xEF\xBF\xBD");
}

// ---- Service manager

struct CreateCounter {
  // The factory takes a plain function pointer, which cannot carry state, so the count is static
  // and outlives a single test. A test that reads it must reset it first.
  static inline int created = 0;
  static XInterfaceRef create(const tarn::XMultiServiceFactoryRef&) {
    ++created;
    // Any counted object would do as the product; a fresh registry key is at hand. The temporary
    // reference lives to the end of the return statement, so the object is still alive when the
    // returned reference is built from its bare pointer.
    return XInterfaceRef(static_cast<tarn::XInterface*>(host::createRegistry().get()));
  }
};

// The factory keeps a count on the manager it is given. Most tests pass an empty reference so that
// no cycle arises and the counts they check stay simple.
tarn::XSingleServiceFactoryRef counterFactory(const tarn::XMultiServiceFactoryRef& manager) {
  OUString name(u"test.Counter");
  return tarn::createSingleFactory(manager, name, &CreateCounter::create, Sequence<OUString>(&name, 1));
}

TEST(ServiceManager, CreatesThroughTheFactoryOfTheServiceName) {
  host::OServiceManagerRef manager(new host::OServiceManager());
  manager->insertFactory(OUString(u"test.Counter"), counterFactory(tarn::XMultiServiceFactoryRef()));
  CreateCounter::created = 0;
  EXPECT_TRUE(manager->createInstance(OUString(u"test.Counter")).is());
  EXPECT_EQ(CreateCounter::created, 1);
  // Lookup is case-sensitive. Neither this name nor the empty one reaches the registered factory,
  // which is why the counter still stands at 1 below.
  EXPECT_FALSE(manager->createInstance(OUString(u"test.counter")).is());
  EXPECT_FALSE(manager->createInstance(OUString()).is());
  EXPECT_EQ(CreateCounter::created, 1);
}

TEST(ServiceManager, ListsAvailableNamesInOrder) {
  host::OServiceManagerRef manager(new host::OServiceManager());
  // Inserted against the alphabet on purpose: the manager lists its names sorted, unlike the
  // registry, which keeps creation order.
  for (const char16_t* name : {u"b.Second", u"a.First"}) {
    manager->insertFactory(OUString(name), counterFactory(tarn::XMultiServiceFactoryRef()));
  }
  EXPECT_EQ(namesOf(manager->getAvailableServiceNames()), (std::vector<std::string>{"a.First", "b.Second"}));
}

TEST(ServiceManager, RefusesAnEmptyFactory) {
  host::OServiceManagerRef manager(new host::OServiceManager());
  EXPECT_THROW(manager->insertFactory(OUString(u"x"), tarn::XSingleServiceFactoryRef()),
               tarn::IllegalArgumentException);
}

TEST(ServiceManager, DisposeBreaksTheCycleWithItsFactories) {
  host::OServiceManagerRef manager(new host::OServiceManager());
  tarn::XMultiServiceFactoryRef asFactory(manager.get());
  // This closes the cycle: the manager's table holds the factory, and the factory holds the
  // manager. Releasing our references alone would free neither.
  manager->insertFactory(OUString(u"test.Counter"), counterFactory(asFactory));
  // Without this the count below would be 3, as asFactory is a second reference of our own.
  asFactory.clear();
  EXPECT_EQ(manager->referenceCount(), 2);  // ours and the factory's
  manager->dispose();
  EXPECT_EQ(manager->referenceCount(), 1);
  // After dispose a lookup just finds nothing, but a new registration throws, so the cycle cannot
  // be built up again.
  EXPECT_FALSE(manager->createInstance(OUString(u"test.Counter")).is());
  EXPECT_THROW(manager->insertFactory(OUString(u"test.Counter"), counterFactory(tarn::XMultiServiceFactoryRef())),
               tarn::Exception);
}

// The count is reported as wide as the manager keeps it: a count beyond 32
// bits (the hold that shareAcrossThreads takes is 2^40 on its own) must not
// wrap into a small, plausible one. Counting that far takes too long for a
// test, so the width is checked where it is declared.
TEST(ServiceManager, ReportsItsCountAtItsFullWidth) {
  // Calling through a const reference also requires that referenceCount stays a const method.
  static_assert(std::is_same_v<decltype(std::declval<const host::OServiceManager&>().referenceCount()), int64_t>);
  host::OServiceManagerRef manager(new host::OServiceManager());
  manager->shareAcrossThreads();
  // The large hold taken by shareAcrossThreads is left out of the reported count, which shows just
  // our one reference, before dispose and after it.
  EXPECT_EQ(manager->referenceCount(), 1);
  manager->dispose();
  EXPECT_EQ(manager->referenceCount(), 1);
}

// Lookups of the same name, as a reader of many records makes them, follow
// every change of the factories.
TEST(ServiceManager, ANameAskedForAgainGetsTheFactoryRegisteredNow) {
  host::OServiceManagerRef manager(new host::OServiceManager());
  const OUString name(u"test.Counter");
  const tarn::XSingleServiceFactoryRef first = counterFactory(tarn::XMultiServiceFactoryRef());
  const tarn::XSingleServiceFactoryRef second = counterFactory(tarn::XMultiServiceFactoryRef());
  // A miss comes first on purpose: if the manager remembers lookups, it must not go on answering
  // "nothing" once the name is registered in the next line.
  EXPECT_FALSE(manager->getFactory(name).is());
  manager->insertFactory(name, first);
  manager->insertFactory(OUString(u"test.Other"), second);
  EXPECT_EQ(manager->getFactory(name), first);
  EXPECT_EQ(manager->getFactory(name), first);
  EXPECT_EQ(manager->getFactory(OUString(u"test.Other")), second);
  // Inserting under a name already in use replaces its factory without an error, and the lookup
  // that follows must not return the earlier one.
  manager->insertFactory(name, second);
  EXPECT_EQ(manager->getFactory(name), second);
  // A prefix of a registered name, asked for right after that name was found.
  EXPECT_FALSE(manager->getFactory(OUString(u"test.Count")).is());
  manager->dispose();
  EXPECT_FALSE(manager->getFactory(name).is());
}

TEST(ServiceManager, RemoveFactoryDropsTheNameAndItsCountOnTheFactory) {
  host::OServiceManagerRef manager(new host::OServiceManager());
  const OUString name(u"test.Counter");
  const tarn::XSingleServiceFactoryRef factory = counterFactory(tarn::XMultiServiceFactoryRef());
  EXPECT_FALSE(manager->removeFactory(name));
  manager->insertFactory(name, factory);
  manager->insertFactory(OUString(u"test.Other"), counterFactory(tarn::XMultiServiceFactoryRef()));
  // One count is the local reference's and one the manager's table's. Removal must give back the
  // second, which leaves 1.
  EXPECT_EQ(static_cast<tarn::OWeakObject*>(factory->getImplementation())->referenceCount(), 2);
  EXPECT_TRUE(manager->removeFactory(name));
  EXPECT_EQ(static_cast<tarn::OWeakObject*>(factory->getImplementation())->referenceCount(), 1);
  EXPECT_FALSE(manager->removeFactory(name));
  EXPECT_FALSE(manager->createInstance(name).is());
  EXPECT_EQ(namesOf(manager->getAvailableServiceNames()), std::vector<std::string>{"test.Other"});
  manager->insertFactory(name, factory);  // a removed name may come back
  EXPECT_EQ(manager->getFactory(name), factory);
}

// Names that differ from a registered one in a single place, or by a prefix
// or suffix, find nothing; each registered name finds its own factory, among
// many names that share long prefixes and lengths.
TEST(ServiceManager, LookupFindsExactlyTheRegisteredName) {
  host::OServiceManagerRef manager(new host::OServiceManager());
  std::vector<OUString> names;
  std::vector<tarn::XSingleServiceFactoryRef> factories;
  // The numbers 0 to 299 give names of 26, 27 and 28 units behind a common prefix of 25, so 200 of
  // them agree in length and differ only in their last three units.
  for (int i = 0; i < 300; ++i) {
    names.push_back(host::fromUtf8("com.brix.quill.io.Service" + std::to_string(i)));
    factories.push_back(counterFactory(tarn::XMultiServiceFactoryRef()));
    manager->insertFactory(names.back(), factories.back());
  }
  // The same factory now stands under two names, which the manager accepts.
  manager->insertFactory(OUString(), factories[0]);  // the empty name is a name too
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(manager->getFactory(names[i]), factories[i]) << i;
  EXPECT_EQ(manager->getFactory(OUString()), factories[0]);
  // Nearly all of these are close to a registered name: the bare prefix, extra digits, a trailing
  // blank, a lost letter, a changed case. "Com.…Service299" differs from the last name in its
  // first unit alone, so comparing lengths and endings would not be enough.
  for (const char* miss : {"com.brix.quill.io.Service", "com.brix.quill.io.Service3000", "com.brix.quill.io.Service0 ",
                           "om.brix.quill.io.Service7", "com.brix.quill.io.service7", "com.brix.quill.io.Servic7",
                           "com.brix.quill.io.Service-1", "Com.brix.quill.io.Service299", "x"}) {
    EXPECT_FALSE(manager->getFactory(host::fromUtf8(miss)).is()) << miss;
  }
  const char16_t withZero[] = u"com.brix.quill.io.Service1\0";  // a unit more than the name: a zero
  // "com.brix.quill.io.Service1" has 26 units; the explicit length of 27 takes in the zero after
  // it. The lookup must compare by length and not stop at a zero.
  EXPECT_FALSE(manager->getFactory(OUString(withZero, 27)).is());
}

// ---- Module loader

// A file in the build tree that is not a shared object.
std::string notAnObjectFile() {
  std::string path = std::string(STM_BINARY_DIR) + "/host_tests_not_a_module.txt";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a caller tries to load it.
  std::ofstream(path) << "plain text\n";
  return path;
}

TEST(ModuleLoader, ReportsWhatIsWrongWithAPathAsIOException) {
  struct Case {
    std::string path;
    std::string mentions;
  };
  const std::string missing = std::string(STM_BINARY_DIR) + "/no_such_module.so";
  const std::string runtime = std::string(STM_BINARY_DIR) + "/libstmrt.so";  // a library, not a module
  const std::string text = notAnObjectFile();
  // The first two paths cannot be loaded at all, so the cause must name the path. The runtime
  // library is a real shared object that lacks the module's entry point, so there the cause must
  // name the missing symbol.
  for (const Case& c : {Case{missing, missing}, Case{text, text}, Case{runtime, "exService_getFactory"}}) {
    try {
      host::OModule::load(c.path);
      ADD_FAILURE() << c.path << " loaded";
    } catch (const tarn::IOException& e) {
      EXPECT_NE(e.Cause.find(c.mentions), std::string::npos) << e.what();
    }
  }
  std::remove(text.c_str());
}

TEST(ModuleLoader, FailedLoadLeavesTheHostUsable) {
  host::Host h;
  EXPECT_THROW(h.loadModule(std::string(STM_BINARY_DIR) + "/no_such_module.so"), tarn::IOException);
  // The failed load must not leave any service registered; the same host then loads the real
  // module and creates from it.
  EXPECT_EQ(h.serviceManager()->getAvailableServiceNames().getLen(), 0);
  h.loadModule(STM_MODULE_PATH);
  EXPECT_TRUE(h.createInstance(OUString(u"com.brix.quill.io.Pipe")).is());
}

TEST(ModuleLoader, VersionFieldsAreParsedWithinTheirWidths) {
  // The braces zero the record, so every field not filled below reads as empty.
  host::VersionRecord record{};
  std::string full(20, 'x');  // a field without terminator ends at its width
  // The 20 characters fill the build time to its last byte, with no room for a terminator. The
  // build date starts right after them and must come out empty, not with part of the time in it.
  std::copy(full.begin(), full.end(), record.begin());
  record[45] = 'q';
  host::VersionInfo info = host::parseVersionRecord(record);
  EXPECT_EQ(info.buildTime, full);
  EXPECT_EQ(info.buildDate, "");
  EXPECT_EQ(info.letter, 'q');
}

// ---- Host with the module

TEST(Host, DestructionDropsEveryFactoryOfItsManager) {
  // Declared outside the block so that it outlives the host and its count can still be read once
  // the host is gone.
  host::OServiceManagerRef manager;
  {
    host::Host h;
    h.loadModule(STM_MODULE_PATH);
    manager = h.serviceManager();
    ASSERT_GT(manager->referenceCount(), 2);  // the host's, ours and the factories'
  }
  // The factories held counts on the manager and code of the module; both are gone.
  EXPECT_EQ(manager->referenceCount(), 1);
  EXPECT_EQ(manager->getAvailableServiceNames().getLen(), 0);
}

TEST_F(LoadedModule, RegistersEveryServiceWithTheManager) {
  std::vector<std::string> expected;
  for (const ServiceNames& s : kServices) expected.push_back(utf8(s.service));
  // kServices is in registration order, while the manager lists its names sorted.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesOf(host.serviceManager()->getAvailableServiceNames()), expected);
}

TEST_F(LoadedModule, CopiesTheModuleEntriesIntoTheHostRegistry) {
  std::vector<std::string> implementations;
  for (const ServiceNames& s : kServices) {
    implementations.push_back(utf8(s.implementation));
    // Only slashes separate segments, so the dotted implementation name is a single key directly
    // under the root. The service names are the children of its SERVICES key.
    XRegistryKeyRef services = host.registry()->openKey(OUString(s.implementation) + OUString(u"/VELT/SERVICES"));
    ASSERT_TRUE(services.is()) << utf8(s.implementation);
    EXPECT_EQ(namesOf(services->getKeyNames()), std::vector<std::string>{utf8(s.service)});
  }
  // Not sorted, unlike the service names above: the registry lists keys as they were created, so
  // this also checks that the module registers in the order of kServices.
  EXPECT_EQ(namesOf(host.registry()->getKeyNames()), implementations);
}

// create() never hands out an empty reference: a name without a factory, a
// factory that makes nothing and an object without the interface asked for
// each fail with what was asked and what there is.
tarn::XInterfaceRef makeNothing(const tarn::XMultiServiceFactoryRef&) { return tarn::XInterfaceRef(); }

// Returns the full text of the failure, so the cases compare message and cause together. An
// exception of another kind passes through and fails the test, and "no exception" matches none of
// the expected texts.
std::string whatCreateThrows(const std::function<void()>& create) {
  try {
    create();
  } catch (const tarn::IllegalArgumentException& e) {
    EXPECT_EQ(e.ArgumentPosition, 0);
    return e.what();
  }
  return "no exception";
}

TEST_F(LoadedModule, CreateNamesWhatItCouldNotMake) {
  // An eighth service next to the module's seven, hence the 8 in the expected texts below. Its
  // factory is found but returns an empty reference, which must read differently from a name
  // without a factory.
  host.serviceManager()->insertFactory(
      OUString(u"test.Nothing"),
      tarn::createSingleFactory(tarn::XMultiServiceFactoryRef(), OUString(u"test.NothingImpl"), &makeNothing,
                                tarn::Sequence<OUString>(1)));
  struct Case {
    const char* name;
    std::function<void()> create;
    const char* what;
  };
  // The texts are compared exactly, so the order of the suggested names counts too: the one that
  // lacks just the "a" of "Stream" comes first. "x" must get no suggestions instead of arbitrary
  // ones. In the last case the pipe is made, and only the query for the interface fails.
  const Case cases[] = {
      {"a misspelt name offers the nearest registered names",
       [&] { host.create(OUString(u"com.brix.quill.io.ObjectOutputStrem")); },
       "IllegalArgumentException: no object for the service name (\"com.brix.quill.io.ObjectOutputStrem\" has no "
       "factory among the 8 registered services; the nearest: \"com.brix.quill.io.ObjectOutputStream\", "
       "\"com.brix.quill.io.ObjectInputStream\", \"com.brix.quill.io.DataOutputStream\")"},
      {"a name near none", [&] { host.create(OUString(u"x")); },
       "IllegalArgumentException: no object for the service name (\"x\" has no factory among the 8 registered "
       "services, and none of their names is near it)"},
      {"a factory that makes nothing", [&] { host.create(OUString(u"test.Nothing")); },
       "IllegalArgumentException: no object for the service name (\"test.Nothing\": its factory made no object)"},
      {"an object without the interface",
       [&] { host.create<tarn::XObjectInputStream>(OUString(u"com.brix.quill.io.Pipe")); },
       "IllegalArgumentException: the service's object lacks the interface (\"com.brix.quill.io.Pipe\" does not "
       "offer XObjectInputStream)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whatCreateThrows(c.create), c.what);
  }
}

TEST_F(LoadedModule, CreateGivesTheObjectAsTheInterfaceAskedFor) {
  // The template argument names the interface, so the caller needs no query of its own, and the
  // name may be a plain literal as well as an OUString.
  tarn::XDataOutputStreamRef out = host.create<tarn::XDataOutputStream>(u"com.brix.quill.io.DataOutputStream");
  ASSERT_TRUE(out.is());
  // Asks the object itself which service it supports, which shows that the right one was made and
  // not merely one with a matching interface.
  EXPECT_TRUE(
      tarn::XServiceInfoRef(out, tarn::kQuery)->supportsService(OUString(u"com.brix.quill.io.DataOutputStream")));
  EXPECT_TRUE(host.create(OUString(u"com.brix.quill.io.Pipe")).is());
}

}  // namespace
}  // namespace hosttest
