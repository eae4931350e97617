// Must not compile: the numbered identity of earlier releases. The build of
// this file is a test that expects the compiler to refuse it, saying why.
#include "tarn/interface.h"

class XCounter : public tarn::XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XCounter, 20)
};

const tarn::Uik& key = XCounter::getStaticUik();
