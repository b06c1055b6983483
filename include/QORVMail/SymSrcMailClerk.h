/// @file
/// SymSrcMailClerk, the clerk of symbol sources, and the name of the
/// registration message.
#ifndef QORVMAIL_SYMSRCMAILCLERK_H_
#define QORVMAIL_SYMSRCMAILCLERK_H_

#include "QORVMail/Export.h"
#include "QORVMail/ISymTblReceiver.h"
#include "QORVMail/MailClerk.h"
#include "QORVMail/QORVAddData.h"
#include "QORVMail/QORVSymSrcRegData.h"

namespace QORV {
namespace Detail {
/// The static data member of a class template is defined once in the
/// program however many translation units include it, in every standard
/// from C++11 on (what an inline variable does in C++17), and is exported
/// by nothing.
template <typename Unused = void>
struct MsgNames {
  static constexpr char kRegister[] = "QORV.SYMSRC.REGISTER";  ///< the name
};
#if __cplusplus < 201703L
template <typename Unused>
constexpr char MsgNames<Unused>::kRegister[];
#endif
}  // namespace Detail

/// The name of the block message that carries a registration block. A
/// reference to the one array above, so every use names the same object.
static constexpr const char (&kRegisterMsgName)[sizeof "QORV.SYMSRC.REGISTER"] =
    Detail::MsgNames<>::kRegister;
}  // namespace QORV

/// SymSrcMailClerk: the clerk through which a process deals with symbol
/// sources. It is abstract; each process derives its own clerk from it.
///
/// Its kind is fixed by the post office it is made with:
/// - none: registration goes in process, through the ISymTblReceiver;
///   add-data is refused;
/// - a Sender office: registration by message; add-data is marshalled by
///   the application and sent;
/// - any other office (Master included): the clerk attaches itself to the
///   office in its constructor and detaches in its destructor; received
///   messages reach the derived class's ZKIPC_OnBlockMessage.
/// The clerk attaches before the derived class exists and detaches after it
/// is gone: a delivery that races with construction or destruction is the
/// application's to prevent.
///
/// Thread safety: no lock and no state between calls. Calls on one clerk
/// from several threads share only the post office or the receiver.
///
/// Copies carry every member, `joinedOffice` included, without attaching;
/// assigning over an attached clerk that would no longer say so detaches it
/// first.
class QORVMAIL_API SymSrcMailClerk : public MailClerk {
 public:
  /// `office` and `receiver` may be null and are borrowed, never released.
  /// `id` is the clerk's own SS_ID, on which add-data is filtered.
  SymSrcMailClerk(ZKIPC::PostOffice* office, unsigned char id,
                  ISymTblReceiver* receiver);
  /// Copies every member, `joinedOffice` included; the copy is not
  /// attached.
  SymSrcMailClerk(const SymSrcMailClerk& other);
  /// Copies every member; detaches this clerk first when it is attached
  /// and would no longer count itself attached to the same office.
  SymSrcMailClerk& operator=(const SymSrcMailClerk& other);
  ~SymSrcMailClerk() noexcept(false) override = 0;

  /// Registers the symbol source of `record` and returns its SS_ID, 0 to
  /// 255; 0 when none was obtained. `infoSize` is set to 0 first; when the
  /// answer carries information, `*info` receives a new block of `infoSize`
  /// bytes that the caller releases with DestroySymSrcInfo. `*info` is
  /// written only then. A null `info` takes no information: whatever the
  /// answer carries is released, `infoSize` stays 0, and the SS_ID is
  /// returned all the same.
  short SendSymSrcRegMsg(const QORVSymSrcRegData& record, void** info,
                         unsigned int& infoSize) const;
  /// Releases the block at `*info`, if any, and sets `*info` to null. A null
  /// `info` does nothing.
  void DestroySymSrcInfo(void** info) const;
  /// Releases the contents of a message filled by MarshallAddDataMsg. Null
  /// does nothing; the caller's pointer is left as it was.
  void DestroyBlockMsgContents(void* contents);

 protected:
  /// Writes `record` as a new add-data block into `msg` (`data` and `size`).
  /// Returns false on a detached clerk, when `length` is above
  /// 4,294,967,264, or when `data` is null and `length` is not 0 (msg
  /// untouched), or when the block cannot be allocated (`size` set, `data`
  /// as it was).
  bool MarshallAddDataMsg(const QORVAddData& record,
                          ZKIPC::BlockMsg& msg) const;
  /// Fills `record` from the add-data block of `msg`; `data` points into the
  /// block, valid while it is. Returns false, leaving `record` untouched, on
  /// a detached clerk and for a block shorter than 32 bytes or whose payload
  /// does not lie inside it. A record of another SS_ID (when neither SS_ID
  /// is 0) is refused too: then `record` holds the block's fields with
  /// `data` null.
  bool UnmarshallAddDataMsg(const ZKIPC::BlockMsg& msg,
                            QORVAddData& record) const;

  ISymTblReceiver* symTblReceiver;  ///< borrowed; may be null
  unsigned char ssId;               ///< the clerk's own SS_ID
  bool joinedOffice;                ///< attached by the constructor
};

#endif  // QORVMAIL_SYMSRCMAILCLERK_H_
