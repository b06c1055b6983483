/// @file
/// ISymTblReceiver, the in-process receiver of registrations.
#ifndef QORVMAIL_ISYMTBLRECEIVER_H_
#define QORVMAIL_ISYMTBLRECEIVER_H_

#include <cstdint>

#include "QORVMail/QORVSymSrcRegData.h"

/// The symbol table's in-process receiver of registrations, which a process
/// implements for clerks made without a post office.
///
/// The clerk calls it on the caller's thread and takes no lock: an
/// implementation that is registered with from several threads guards its own
/// state.
class ISymTblReceiver {
 public:
  /// Registers the symbol source of `record` and returns its SS_ID (0 for
  /// none). `infoSize` arrives as 0 and `spare` as 0. To hand back
  /// information, store its address in `*info` and its length in `infoSize`;
  /// the caller releases it with SymSrcMailClerk::DestroySymSrcInfo, so take
  /// it from the C runtime's malloc (the same runtime as the library's).
  virtual unsigned char RegisterSymSrc(const QORVSymSrcRegData& record,
                                       void** info, unsigned int& infoSize,
                                       std::uint32_t& spare) = 0;

  /// Declared after RegisterSymSrc, which keeps the first slot of the table.
  virtual ~ISymTblReceiver() = default;
};

#endif  // QORVMAIL_ISYMTBLRECEIVER_H_
