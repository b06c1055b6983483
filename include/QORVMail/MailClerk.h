/// @file
/// MailClerk, the base of the library's clerks.
#ifndef QORVMAIL_MAILCLERK_H_
#define QORVMAIL_MAILCLERK_H_

#include "QORVMail/Export.h"
#include "QORVMail/QORVSymSrcRegData.h"
#include "ZKUtil/ZKIPC.h"

/// MailClerk: the base of the library's clerks. A clerk is a client of the
/// utility library bound, when it is made, to one post office or to none
/// (detached). It reports its side of the traffic and turns registration
/// records into registration blocks and back for the clerks derived from it.
///
/// Thread safety: the clerk takes no lock. Its members change only in the
/// constructor and in copy assignment, so one clerk may marshal and
/// unmarshal on several threads at once. IsMaster reads the post office's
/// `role` as the post office keeps it.
///
/// Copying is member-wise: a copy works through the same post office with
/// the same flags. (On Windows only the members marked below are exported,
/// so an application there cannot copy a plain MailClerk; copy a derived
/// SymSrcMailClerk instead.)
class QORVMAIL_ELF_TYPE MailClerk : public ZKIPC::Client {
 public:
  /// `office` may be null: the clerk is then detached. Only reads the
  /// office's role; the clerk is not attached to it.
  QORVMAIL_API explicit MailClerk(ZKIPC::PostOffice* office);
  QORVMAIL_API ~MailClerk() noexcept(false) override;
  /// Member-wise; inline, and so not exported.
  MailClerk(const MailClerk&) = default;
  /// Member-wise; inline, and so not exported.
  MailClerk& operator=(const MailClerk&) = default;

  /// True when the clerk took the sending side when it was made: exactly
  /// when its office was a Sender.
  QORVMAIL_API bool IsSending() const;
  /// The opposite of IsSending(); a detached clerk is receiving.
  QORVMAIL_API bool IsReceiving() const;
  /// True when the office's role is Master now. False on a detached clerk.
  QORVMAIL_API bool IsMaster() const;

 protected:
  /// Writes `record` as a new registration block into `msg` (`data` and
  /// `size`; `name` is the caller's). The block comes from the module
  /// allocator and belongs to the caller, who gives it back through the
  /// module. Returns false on a detached clerk (msg untouched), when the
  /// block would not fit a 32-bit size (msg untouched), or when the block
  /// cannot be allocated (`size` set, `data` as it was).
  QORVMAIL_API bool MarshallSymSrcRegMsg(const QORVSymSrcRegData& record,
                                         ZKIPC::BlockMsg& msg) const;
  /// Fills `record` from the registration block of `msg`. Its strings point
  /// into the block, valid while it is; nothing is copied. Returns false,
  /// leaving `record` untouched, on a detached clerk and for a block that is
  /// shorter than 28 bytes or whose strings do not lie inside it.
  QORVMAIL_API bool UnmarshallSymSrcRegMsg(const ZKIPC::BlockMsg& msg,
                                           QORVSymSrcRegData& record) const;

  bool detached;                  ///< made without a post office
  ZKIPC::PostOffice* postOffice;  ///< borrowed; null when detached
  bool sendingSide;               ///< the office was a Sender when made
};

#endif  // QORVMAIL_MAILCLERK_H_
