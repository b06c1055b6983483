// How the platform layer builds lead-byte tables; for its own sources
// (and CodePageOverride), not for the code above it.
#ifndef QORVMAIL_PLATFORM_LEADBYTES_H_
#define QORVMAIL_PLATFORM_LEADBYTES_H_

#include "platform/Platform.h"

namespace QORV::Platform {

// Asks the platform whether `byte` is a lead byte of `codePage`. Each
// platform file defines it.
bool PlatformLeadByte(unsigned int codePage, unsigned char byte) noexcept;

// Fills `table` for `codePage` from PlatformLeadByte, with the scan that
// this CPU runs best for it (ChooseLeadScan).
void FillLeadByteTable(unsigned int codePage, LeadByteTable& table) noexcept;

// Fills the range form of `table` from its `lead` bytes, and its scan: the
// widest one the CPU runs where the lead bytes form one range, else the
// scalar one (LeadRun.cpp).
void ChooseLeadScan(LeadByteTable& table) noexcept;

// The widest scan for a CPU that has SSE2 (or not) and AVX2 (or not).
LeadScan WidestScan(bool sse2, bool avx2) noexcept;

// Whether this CPU runs `scan`. Asks the CPU each time (CPUID, which a
// virtual machine may trap): for the table's start and for tests.
bool CanRun(LeadScan scan) noexcept;

}  // namespace QORV::Platform

#endif  // QORVMAIL_PLATFORM_LEADBYTES_H_
