// The utility library's helpers for applications: the names of the
// statuses, and the stop request as far as one process can drive it (a
// stop from outside is tests/zkutil/system/stop_request.sh's).
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "ZKUtil/StopRequest.h"
#include "ZKUtil/ZKIPC.h"

namespace {

using ZKIPC::Status;

TEST(StatusNameTest, NamesEveryStatusAsItsEnumerator) {
  const struct {
    Status status;
    const char* name;
  } cases[] = {
      {Status::Ok, "Ok"},
      {Status::NoMaster, "NoMaster"},
      {Status::NoClient, "NoClient"},
      {Status::Unanswered, "Unanswered"},
      {Status::HostGone, "HostGone"},
      {Status::TimedOut, "TimedOut"},
      {Status::Refused, "Refused"},
      {Status::TooLarge, "TooLarge"},
      {Status::HandlerFailed, "HandlerFailed"},
      {Status::HostFull, "HostFull"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(ZKIPC::StatusName(c.status), c.name);
    std::ostringstream out;
    out << c.status;
    EXPECT_EQ(out.str(), c.name);
  }
}

TEST(StatusNameTest, SaysWhichValueNamesNoStatus) {
  for (const int value : {-1, 10, 1000}) {
    const auto status = static_cast<Status>(value);
    EXPECT_STREQ(ZKIPC::StatusName(status), "unknown");
    std::ostringstream out;
    out << status;
    EXPECT_EQ(out.str(), "unknown (" + std::to_string(value) + ")");
  }
}

TEST(StopRequestTest, WithoutARequestWaitForGivesNullAfterItsTime) {
  Util::StopRequest stop;
  EXPECT_EQ(stop.WaitFor(0), nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stop.WaitFor(200), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(150))
      << "returned before its time";
}

}  // namespace
