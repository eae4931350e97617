// Must not compile: a module name with an empty segment. The build of this
// file is a test that expects the compiler to refuse it, saying why.
#include "tarn/interface.h"

class XCounter : public tarn::XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XCounter, "org..counters")
};

const tarn::Uik& key = XCounter::getStaticUik();
