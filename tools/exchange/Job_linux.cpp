/*
 * Supplies the Linux process id, cast to the platforms' shared type.
 */
#include <unistd.h>

#include "Job.h"

namespace QORV::Job {

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

}  // namespace QORV::Job
