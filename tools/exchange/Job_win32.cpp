/*
 * Supplies the Windows process id; DWORD is already unsigned long.
 */
#include <windows.h>

#include "Job.h"

namespace QORV::Job {

unsigned long ProcessId() { return GetCurrentProcessId(); }

}  // namespace QORV::Job
