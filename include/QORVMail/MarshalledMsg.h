/// @file
/// QORV::MarshalledMsg, the owner of a marshalled block.
#ifndef QORVMAIL_MARSHALLEDMSG_H_
#define QORVMAIL_MARSHALLEDMSG_H_

#include "QORVMail/SymSrcMailClerk.h"
#include "ZKUtil/ZKIPC.h"

namespace QORV {

/// MarshalledMsg: a block message that owns what a clerk marshals into it.
/// The block goes back through the clerk (DestroyBlockMsgContents) when the
/// owner goes out of scope, on every path: after the send, on an early
/// return, and when the post office throws.
///
/// @code
/// QORV::MarshalledMsg out(*this);           // in a SymSrcMailClerk
/// if (!MarshallAddDataMsg(record, out.Msg())) return false;
/// out.Msg().SetName("QORV.SYMSRC.ADDDATA");  // as qorvmail-symtab takes it
/// ZKIPC::Reply reply;
/// postOffice->SendMsg(out.Msg(), &reply, nullptr);
/// // the block is released here
/// @endcode
///
/// Header only: nothing here is part of the library's exported surface. It
/// raises no exception. Thread safety: one owner belongs to one thread at a
/// time; several owners may share a clerk.
class MarshalledMsg {
 public:
  /// An empty message (no name, no contents) whose contents `clerk` will
  /// release; the clerk must outlive the owner.
  explicit MarshalledMsg(SymSrcMailClerk& clerk) noexcept : clerk_(&clerk) {}
  ~MarshalledMsg() { Reset(); }

  MarshalledMsg(const MarshalledMsg&) = delete;
  MarshalledMsg& operator=(const MarshalledMsg&) = delete;
  /// Moving hands the block on; the source is left empty.
  MarshalledMsg(MarshalledMsg&& other) noexcept
      : clerk_(other.clerk_), msg_(other.msg_) {
    other.Forget();
  }
  /// Gives this owner's block back, then takes `other`'s; `other` is left
  /// empty.
  MarshalledMsg& operator=(MarshalledMsg&& other) noexcept {
    if (this != &other) {
      Reset();
      clerk_ = other.clerk_;
      msg_ = other.msg_;
      other.Forget();
    }
    return *this;
  }

  /// The message to marshal into (once; Reset before marshalling again),
  /// to name and to send. Its `data` stays the owner's.
  ZKIPC::BlockMsg& Msg() noexcept { return msg_; }
  /// The message, to read.
  const ZKIPC::BlockMsg& Msg() const noexcept { return msg_; }

  /// Gives the block back through the clerk now; the message keeps its
  /// name and has no contents.
  void Reset() noexcept {
    clerk_->DestroyBlockMsgContents(msg_.data);
    Forget();
  }

  /// Hands the block to the caller, who gives it back through the clerk's
  /// DestroyBlockMsgContents; the message keeps its name and has no
  /// contents. Null when there was none.
  void* Release() noexcept {
    void* block = msg_.data;
    Forget();
    return block;
  }

 private:
  void Forget() noexcept {
    msg_.data = nullptr;
    msg_.size = 0;
  }

  SymSrcMailClerk* clerk_;
  ZKIPC::BlockMsg msg_;
};

}  // namespace QORV

#endif  // QORVMAIL_MARSHALLEDMSG_H_
