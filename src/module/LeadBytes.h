// The lead-byte table behind Platform::IsLeadByte, shared by both platform
// files. Plain zero-initialised data: no constructor runs for it.
#ifndef QORVMAIL_MODULE_LEADBYTES_H_
#define QORVMAIL_MODULE_LEADBYTES_H_

namespace QORV::Platform {

struct LeadByteTable {
  unsigned int codePage;
  bool any;
  bool lead[256];
};

// The module's code page, written at start and by tests only.
extern LeadByteTable leadBytes;

// Asks the platform whether `byte` is a lead byte of `codePage`. Each
// platform file defines it; UseCodePage fills the table from it.
bool PlatformLeadByte(unsigned int codePage, unsigned char byte) noexcept;

}  // namespace QORV::Platform

#endif  // QORVMAIL_MODULE_LEADBYTES_H_
