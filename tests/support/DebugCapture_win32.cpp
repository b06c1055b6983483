/*
 * Collects the text the process sends through OutputDebugStringA during the life of a
 * DebugCapture: construction empties the shared text and count before installing the handler, and
 * destruction removes it. That state is file-wide, so two captures must not overlap.
 */
#include <windows.h>

#include "support/DebugCapture.h"

namespace QORV::Testing {
namespace {

std::string captured;
int writes = 0;
void* handler = nullptr;

// OutputDebugStringA raises DBG_PRINTEXCEPTION_C with the length (with its
// terminator) and the text; continuing execution makes it return.
LONG CALLBACK SeeDebugText(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  if (record.ExceptionCode != DBG_PRINTEXCEPTION_C)
    return EXCEPTION_CONTINUE_SEARCH;
  const auto length = static_cast<std::size_t>(record.ExceptionInformation[0]);
  const auto* text =
      reinterpret_cast<const char*>(record.ExceptionInformation[1]);
  // "abc" arrives with length 4 and adds 3 characters; a length of 0 would wrap in the
  // subtraction.
  if (text != nullptr && length > 0) captured.append(text, length - 1);
  ++writes;
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

DebugCapture::DebugCapture() {
  captured.clear();
  writes = 0;
  handler = AddVectoredExceptionHandler(1, SeeDebugText);
}

DebugCapture::~DebugCapture() { RemoveVectoredExceptionHandler(handler); }

std::string DebugCapture::Text() { return captured; }

int DebugCapture::Writes() const { return writes; }

}  // namespace QORV::Testing
