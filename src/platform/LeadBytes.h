// How the platform layer builds lead-byte tables; for its own sources
// (and CodePageOverride), not for the code above it.
#ifndef QORVMAIL_PLATFORM_LEADBYTES_H_
#define QORVMAIL_PLATFORM_LEADBYTES_H_

#include "platform/Platform.h"

namespace QORV::Platform {

// Asks the platform whether `byte` is a lead byte of `codePage`. Each
// platform file defines it.
bool PlatformLeadByte(unsigned int codePage, unsigned char byte) noexcept;

// Fills `table` for `codePage` from PlatformLeadByte.
void FillLeadByteTable(unsigned int codePage, LeadByteTable& table) noexcept;

}  // namespace QORV::Platform

#endif  // QORVMAIL_PLATFORM_LEADBYTES_H_
