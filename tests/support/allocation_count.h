// Counts the heap allocations a stretch of code makes. The program that
// links this replaces the global operator new and delete; counting is off
// except between StartCounting and StopCounting.
#pragma once

namespace testsupport {

struct AllocationCount {
    long allocations;
    long live; // allocations not freed again by the end
};

void StartCounting();
AllocationCount StopCounting();

} // namespace testsupport
