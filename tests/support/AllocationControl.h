// Control of the module allocator that the unit tests link in place of the
// shipped one: it counts allocations and can fail a chosen one.
#ifndef QORVMAIL_TESTS_ALLOCATIONCONTROL_H_
#define QORVMAIL_TESTS_ALLOCATIONCONTROL_H_

namespace QORV::Testing {

// Forgets the counts and any planned failure.
void ResetAllocations();
// Makes the `nth` allocation from now fail (1 = the next one).
void FailAllocation(int nth);
// Allocations asked for since the last reset, failed ones included.
int AllocationsAsked();
// Blocks handed out and not yet given back through the module.
int BlocksOutstanding();

}  // namespace QORV::Testing

#endif  // QORVMAIL_TESTS_ALLOCATIONCONTROL_H_
