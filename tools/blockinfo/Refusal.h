// Why the library's readers refused a block, in the words of
// qorvmail-inspect, which qorvmail-monitor shares: a short reason that
// scripts can match, then the detail in parentheses.
#ifndef QORVMAIL_TOOLS_BLOCKINFO_REFUSAL_H_
#define QORVMAIL_TOOLS_BLOCKINFO_REFUSAL_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "clerks/BlockView.h"

namespace QORV::Inspect {

// What the bytes were read as.
enum class BlockKind { Reg, Add, Reply };

inline std::string Decimal(std::size_t value) { return std::to_string(value); }

// "1 byte", "2 bytes".
inline std::string Count(std::uint64_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Why the reader of `kind` refused the `size` bytes at `data` as `report`
// says: "too short (3 bytes, its fixed part takes 20)".
std::string RefusalReason(BlockKind kind, const Wire::FaultReport& report,
                          const unsigned char* data, std::size_t size);

}  // namespace QORV::Inspect

#endif  // QORVMAIL_TOOLS_BLOCKINFO_REFUSAL_H_
