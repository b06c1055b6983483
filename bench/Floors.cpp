// libqorvmail_bench_floors.so: the floors of Floors.h, exported so that the
// benchmarks call them through the import table, as they call the library.
#include "Floors.h"

namespace QORV::Bench::Floors {

bool RegMarshal(const QORVSymSrcRegData& record, ZKIPC::BlockMsg& msg) {
  return Code::RegMarshal(record, msg);
}

void Release(void* block) { Code::Release(block); }

bool RegRead(const ZKIPC::BlockMsg& msg, QORVSymSrcRegData& record) {
  return Code::RegRead(msg, record);
}

bool AddMarshal(const void* image, std::size_t size, ZKIPC::BlockMsg& msg) {
  return Code::AddMarshal(image, size, msg);
}

bool AddRead(const ZKIPC::BlockMsg& msg, QORVAddData& record) {
  return Code::AddRead(msg, record);
}

std::size_t TextSize(const char* text) { return Code::TextSize(text); }

}  // namespace QORV::Bench::Floors
