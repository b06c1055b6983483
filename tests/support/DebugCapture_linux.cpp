/*
 * Captures standard error through GoogleTest, with file-wide state, so two captures must not
 * overlap.
 */
#include <gtest/gtest.h>

#include "support/DebugCapture.h"

namespace QORV::Testing {
namespace {
bool capturing = false;
std::string captured;
}  // namespace

DebugCapture::DebugCapture() {
  captured.clear();
  testing::internal::CaptureStderr();
  capturing = true;
}

DebugCapture::~DebugCapture() { Text(); }

std::string DebugCapture::Text() {
  // GoogleTest's capture can end just once; later calls, the destructor's included, reuse the
  // stored text.
  if (capturing) {
    captured = testing::internal::GetCapturedStderr();
    capturing = false;
  }
  return captured;
}

int DebugCapture::Writes() const { return -1; }

}  // namespace QORV::Testing
