#include "os.h"

// The tool itself: no call ever fails on purpose.
int os::injected_fault(FaultPoint) { return 0; }
