#include "os/faults.h"

// The tool itself: no call ever fails on purpose, none is left out, and no
// journal is kept.
int os::injected_fault(FaultPoint) { return 0; }
bool os::skipped(FaultPoint) { return false; }
bool os::journal_kept() { return false; }
void os::journal(const std::string&, std::string_view, std::string_view) {}
void os::journal_write(std::uint64_t, std::uint64_t, std::span<const std::byte>) {}
