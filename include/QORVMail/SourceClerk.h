/// @file
/// SourceClerk: a ready-made clerk for the process of a symbol source. It
/// registers a source and tells why a registration failed, and it sends
/// add-data, without a clerk class of the application's own:
///
/// @code
/// ZKIPC::PostOffice office(PostOfficeRole::Sender, exchange);
/// QORV::SourceClerk clerk(&office);
/// const QORV::Registration registration = clerk.Register(record);
/// if (!registration.Registered()) {
///   std::fprintf(stderr, "not registered: %s\n", registration.Reason());
///   return 1;
/// }
/// QORVAddData data;
/// data.sourceId = registration.SsId();
/// data.length = 3;
/// data.data = "abc";
/// // The name that qorvmail-symtab takes add-data under; it declines any
/// // other, and an SS_ID that no joined process holds: Unanswered.
/// const ZKIPC::Status sent = clerk.SendAddData("QORV.SYMSRC.ADDDATA", data);
/// @endcode
///
/// Why a clerk class rather than free functions: marshalling is a protected
/// member of the clerks, so that what a clerk sends is the clerk's own
/// business, and only a clerk can marshal for itself. SourceClerk is that
/// clerk, concrete, so an application makes one as it is (or derives from
/// it to receive messages too). Everything here is inline over members
/// that the library exports already (SymSrcMailClerk is exported whole), so
/// it adds nothing to the library's exported surface.
///
/// Register takes the steps of SymSrcMailClerk::SendSymSrcRegMsg, which
/// keeps its own contract (0 for every failure alike), but keeps the status
/// of the exchange, tells an answer of SS_ID 0 from a reply that cannot be
/// read, and hands the information back in a Registration that releases
/// it. It reads the reply with ReadSymSrcRegReply, the library's own
/// reader, and writes nothing to the debug channel: the outcome says it.
///
/// Raises no exception of its own; one from the post office or the
/// receiver passes through, with nothing left behind. Thread safety: as
/// SymSrcMailClerk (several threads may register and send through one
/// clerk); one Registration belongs to one thread at a time.
#ifndef QORVMAIL_SOURCECLERK_H_
#define QORVMAIL_SOURCECLERK_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "QORVMail/MarshalledMsg.h"
#include "QORVMail/QORVAddData.h"
#include "QORVMail/QORVSymSrcRegData.h"
#include "QORVMail/SymSrcMailClerk.h"
#include "QORVMail/SymSrcRegReply.h"
#include "ZKUtil/ZKIPC.h"

namespace QORV {

/// What became of one registration: the SS_ID, how the exchange went, and
/// the information, which the object owns and releases. Move-only.
class Registration {
 public:
  /// What a registration gave.
  enum class Outcome : unsigned char {
    Registered,      ///< an SS_ID from 1 to 255
    InvalidId,       ///< answered with the invalid SS_ID 0; the information,
                     ///< if any, may say why
    MalformedReply,  ///< the exchange went through, but its reply is missing
                     ///< or shorter than the information it announces
    Failed,          ///< no answer: ExchangeStatus() says why
  };

  /// Moving hands the information on; the source keeps its outcome and
  /// has no information.
  Registration(Registration&& other) noexcept
      : outcome_(other.outcome_),
        status_(other.status_),
        ssId_(other.ssId_),
        infoLength_(other.infoLength_),
        info_(std::move(other.info_)) {
    other.infoLength_ = 0;
  }
  /// As the move constructor; this object's information is released.
  Registration& operator=(Registration&& other) noexcept {
    if (this != &other) {
      outcome_ = other.outcome_;
      status_ = other.status_;
      ssId_ = other.ssId_;
      infoLength_ = other.infoLength_;
      info_ = std::move(other.info_);
      other.infoLength_ = 0;
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() = default;

  /// True when the source has an SS_ID (Outcome::Registered).
  bool Registered() const { return outcome_ == Outcome::Registered; }
  /// What the registration gave.
  Outcome Result() const { return outcome_; }
  /// The SS_ID obtained, 1 to 255; 0 for every other outcome.
  unsigned char SsId() const { return ssId_; }
  /// How the exchange went: SendMsg's status (Ok for every outcome but
  /// Failed, and on the in-process path). The clerk's own steps are told
  /// in the same terms: a registration block that cannot be made (strings
  /// of more than 4 GiB together, or no memory) and information that
  /// cannot be kept (no memory) are TooLarge, a clerk with neither post
  /// office nor receiver NoMaster.
  ZKIPC::Status ExchangeStatus() const { return status_; }
  /// Why, in one word, for logs and scripts: "Registered", "InvalidId",
  /// "MalformedReply", or for a failed exchange the status's name
  /// (ZKIPC::StatusName: "HostGone", "TimedOut", ...).
  const char* Reason() const {
    switch (outcome_) {
      case Outcome::Registered:
        return "Registered";
      case Outcome::InvalidId:
        return "InvalidId";
      case Outcome::MalformedReply:
        return "MalformedReply";
      case Outcome::Failed:
        break;
    }
    return ZKIPC::StatusName(status_);
  }
  /// The information that came back with the answer, SS_ID 0 included,
  /// byte for byte as the answering side wrote it (no terminator added):
  /// InfoLength() bytes at Info(), valid while this object is. Null when
  /// there is none. Text from another process: escape it before it is
  /// printed.
  const void* Info() const { return info_.get(); }
  /// The number of bytes at Info(); 0 when there are none.
  std::uint32_t InfoLength() const { return infoLength_; }

 private:
  friend class SourceClerk;

  explicit Registration(ZKIPC::Status failed)
      : outcome_(Outcome::Failed), status_(failed) {}
  explicit Registration(Outcome outcome)
      : outcome_(outcome), status_(ZKIPC::Status::Ok) {}

  /// An answer: `ssId` with a copy of the `length` bytes at `info`, or a
  /// failed exchange (TooLarge) when no memory is left for the copy, so
  /// that no registration counts as done while its information is lost.
  static Registration Answered(unsigned char ssId, const void* info,
                               std::uint32_t length) {
    Registration answered(ssId != 0 ? Outcome::Registered : Outcome::InvalidId);
    if (length != 0) {
      answered.info_.reset(new (std::nothrow) unsigned char[length]);
      if (!answered.info_) return Registration(ZKIPC::Status::TooLarge);
      std::memcpy(answered.info_.get(), info, length);
      answered.infoLength_ = length;
    }
    answered.ssId_ = ssId;
    return answered;
  }

  Outcome outcome_;
  ZKIPC::Status status_;
  unsigned char ssId_ = 0;
  std::uint32_t infoLength_ = 0;
  std::unique_ptr<unsigned char[]> info_;
};

/// The clerk of a source's process, ready-made: Register and SendAddData
/// on top of what SymSrcMailClerk does, with nothing to derive (see the
/// file's description for why it is a class, and what it adds).
class SourceClerk : public SymSrcMailClerk {
 public:
  /// As SymSrcMailClerk: `office` and `receiver` may be null and are
  /// borrowed. A Sender office makes the sending clerk of a source's
  /// process; without an office the clerk registers through `receiver`, in
  /// process. `id` is the clerk's own SS_ID, on which it would filter the
  /// add-data it received.
  explicit SourceClerk(ZKIPC::PostOffice* office, unsigned char id = 0,
                       ISymTblReceiver* receiver = nullptr)
      : SymSrcMailClerk(office, id, receiver) {}
  ~SourceClerk() noexcept(false) override = default;
  /// As SymSrcMailClerk's copy: not attached.
  SourceClerk(const SourceClerk&) = default;
  /// As SymSrcMailClerk's assignment.
  SourceClerk& operator=(const SourceClerk&) = default;

  /// Registers the symbol source of `record`, as SendSymSrcRegMsg does, and
  /// says how it went (see Registration).
  Registration Register(const QORVSymSrcRegData& record) {
    if (detached) return RegisterInProcess(record);
    MarshalledMsg out(*this);
    if (!MarshallSymSrcRegMsg(record, out.Msg())) {
      return Registration(ZKIPC::Status::TooLarge);
    }
    out.Msg().SetName(kRegisterMsgName);
    ZKIPC::Reply reply;
    const ZKIPC::Status status =
        postOffice->SendMsg(out.Msg(), &reply, nullptr);
    out.Reset();  // the office is done with the block
    if (status != ZKIPC::Status::Ok) return Registration(status);

    unsigned int blobSize = 0;
    const void* blob = reply.BlobVal(&blobSize, 0);
    SymSrcRegReplyView answer{};
    if (ReadSymSrcRegReply(blob, blobSize, answer) !=
        SymSrcRegReplyFault::None) {
      return Registration(Registration::Outcome::MalformedReply);
    }
    return Registration::Answered(answer.ssId, answer.info, answer.infoLength);
  }

  /// Marshals `record` into an add-data block, sends it as the message
  /// `name` (cut to 30 characters, as BlockMsg::SetName does) and returns
  /// SendMsg's status; `reply`, when given, receives the answer, which the
  /// library itself never reads. The block is released before the call
  /// returns. When no block can be made nothing is sent, and the status
  /// says why in SendMsg's own terms: NoMaster on a clerk without a post
  /// office, Refused for a null `data` with a nonzero `length`, TooLarge
  /// for a payload above 4,294,967,264 bytes or when no memory is left for
  /// the block.
  ZKIPC::Status SendAddData(const char* name, const QORVAddData& record,
                            ZKIPC::Reply* reply = nullptr) {
    if (detached) return ZKIPC::Status::NoMaster;
    if (record.data == nullptr && record.length != 0) {
      return ZKIPC::Status::Refused;
    }
    MarshalledMsg out(*this);
    if (!MarshallAddDataMsg(record, out.Msg())) return ZKIPC::Status::TooLarge;
    out.Msg().SetName(name);
    ZKIPC::Reply ignored;
    return postOffice->SendMsg(out.Msg(), reply != nullptr ? reply : &ignored,
                               nullptr);
  }

 private:
  /// The receiver's answer, through SendSymSrcRegMsg's own in-process path;
  /// its information is copied into the Registration and released here.
  Registration RegisterInProcess(const QORVSymSrcRegData& record) const {
    if (symTblReceiver == nullptr) return Registration(ZKIPC::Status::NoMaster);
    void* info = nullptr;
    unsigned int infoSize = 0;
    const short id = SendSymSrcRegMsg(record, &info, infoSize);
    Registration answered =
        Registration::Answered(static_cast<unsigned char>(id), info, infoSize);
    DestroySymSrcInfo(&info);
    return answered;
  }
};

}  // namespace QORV

#endif  // QORVMAIL_SOURCECLERK_H_
