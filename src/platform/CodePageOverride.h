// Switching the module's code page, for the tests, the fuzz targets, the
// benchmarks and the block inspector. Not part of the shipped library,
// which takes the system's code page once, at start, and never changes it:
// CodePageOverride.cpp is linked only through qorvmail_internal.
//
// Thread safety: none. Switch while no other thread uses the clerks.
#ifndef QORVMAIL_PLATFORM_CODEPAGEOVERRIDE_H_
#define QORVMAIL_PLATFORM_CODEPAGEOVERRIDE_H_

#include "platform/Platform.h"

namespace QORV::Platform {

class CodePageOverride {
 public:
  // Uses code page `codePage` from now on. Each code page's table is built
  // once and kept, so that a switch costs one copy: the fuzz targets switch
  // on every input.
  static void Use(unsigned int codePage) noexcept;
  // The code page in use.
  static unsigned int Current() noexcept {
    return ModuleCodePage::table_.codePage;
  }
  // Counts runs of lead bytes by `scan` until the next Use, in place of
  // the scan chosen for the CPU: for testing each one against the others.
  // `scan` must be one that CanRun (LeadBytes.h) allows, and other than
  // Scalar only for a code page whose lead bytes form one range.
  static void ForceScan(LeadScan scan) noexcept {
    ModuleCodePage::table_.scan = scan;
  }
};

}  // namespace QORV::Platform

#endif  // QORVMAIL_PLATFORM_CODEPAGEOVERRIDE_H_
