// Switching the module's code page for the length of a scope, for the
// programs built on qorvmail_internal.
#ifndef QORVMAIL_TESTS_CODEPAGESCOPE_H_
#define QORVMAIL_TESTS_CODEPAGESCOPE_H_

#include "platform/CodePageOverride.h"

namespace QORV::Testing {

// Uses `codePage` for the life of the object, then the one before it.
class CodePageScope {
 public:
  explicit CodePageScope(unsigned int codePage)
      : previous_(Platform::CodePageOverride::Current()) {
    Platform::CodePageOverride::Use(codePage);
  }
  ~CodePageScope() { Platform::CodePageOverride::Use(previous_); }
  CodePageScope(const CodePageScope&) = delete;
  CodePageScope& operator=(const CodePageScope&) = delete;

 private:
  unsigned int previous_;
};

}  // namespace QORV::Testing

#endif  // QORVMAIL_TESTS_CODEPAGESCOPE_H_
