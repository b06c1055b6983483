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
/// const ZKIPC::Status sent = clerk.SendAddData(QORV::kAddDataMsgName, data);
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
/// Register is SymSrcMailClerk::SendSymSrcRegMsg, which keeps its own
/// contract (0 for every failure alike, and the one debug line on an
/// answer of SS_ID 0), seen through a post office that watches the
/// exchange for it: it keeps the status of the exchange, tells an answer
/// of SS_ID 0 from a reply that cannot be read (ReadSymSrcRegReply, the
/// library's own reader), and hands the information back in a
/// Registration that releases it.
///
/// Raises no exception of its own; one from the post office or the
/// receiver passes through, with nothing left behind, and so does
/// std::bad_alloc when no memory is left for the watching office. Thread
/// safety: as SymSrcMailClerk (several threads may register and send
/// through one clerk); one Registration belongs to one thread at a time.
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

namespace Detail {
/// Defined once in the program, in every standard from C++11 on, as
/// Detail::MsgNames in SymSrcMailClerk.h, and exported by nothing.
template <typename Unused = void>
struct AddDataNames {
  static constexpr char kAddData[] = "QORV.SYMSRC.ADDDATA";  ///< the name
};
#if __cplusplus < 201703L
template <typename Unused>
constexpr char AddDataNames<Unused>::kAddData[];
#endif

/// The post office that SourceClerk::Register sends through: the clerk's
/// own office, watched, so that what SendSymSrcRegMsg's result leaves out
/// (the status, a reply that cannot be read, the information announced)
/// is kept. It attaches no client and answers nothing itself.
class WatchedOffice : public ZKIPC::PostOffice {
 public:
  /// Watches what is sent through `office`, which outlives this one.
  /// Throws std::bad_alloc, as every post office, when memory runs out.
  explicit WatchedOffice(ZKIPC::PostOffice& office)
      : ZKIPC::PostOffice(office.role), office_(&office) {}
  ~WatchedOffice() override = default;
  WatchedOffice(const WatchedOffice&) = delete;
  WatchedOffice& operator=(const WatchedOffice&) = delete;

  /// Attaches nothing: the clerk that sends through it is a copy.
  void AttachClient(ZKIPC::Client* /*client*/,
                    unsigned long /*cookie*/) override {}
  /// Detaches nothing, as nothing was attached.
  void DetachClient(ZKIPC::Client* /*client*/) override {}
  /// Sends through the watched office and keeps how it went.
  ZKIPC::Status SendMsg(const ZKIPC::BlockMsg& msg, ZKIPC::Reply* reply,
                        const ConnectionContext* context) override {
    sent = true;
    status = office_->SendMsg(msg, reply, context);
    if (status == ZKIPC::Status::Ok && reply != nullptr) {
      unsigned int size = 0;
      const void* blob = reply->BlobVal(&size, 0);
      fault = ReadSymSrcRegReply(blob, size, answer);
    }
    return status;
  }

  bool sent = false;                         ///< SendMsg was called
  ZKIPC::Status status = ZKIPC::Status::Ok;  ///< what it returned
  SymSrcRegReplyFault fault = SymSrcRegReplyFault::None;  ///< the reply read
  SymSrcRegReplyView answer{};  ///< the reply, when it was read whole

 private:
  ZKIPC::PostOffice* office_;
};
}  // namespace Detail

/// The name of the add-data messages that the symbol table of the tools
/// (qorvmail-symtab) takes; it answers any other name Unanswered. The
/// library itself sends add-data under whatever name the application
/// gives (SourceClerk::SendAddData): this is the one to give for that
/// table.
static constexpr const char (&kAddDataMsgName)[sizeof "QORV.SYMSRC.ADDDATA"] =
    Detail::AddDataNames<>::kAddData;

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
    /// no answer, because there is no symbol table to give one: the
    /// exchange has no master office (ExchangeStatus() NoMaster, as in a
    /// process whose Exchange::Join failed), or a clerk without a post
    /// office has no receiver either
    NoTable,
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
  /// Failed and NoTable, and on the in-process path). The clerk's own
  /// steps are told in the same terms: a registration block that cannot
  /// be made (strings of more than 4 GiB together, or no memory) and
  /// information that cannot be kept (no memory) are TooLarge, a clerk
  /// with neither post office nor receiver NoMaster.
  ZKIPC::Status ExchangeStatus() const { return status_; }
  /// Why, in one word, for logs and scripts: "Registered", "InvalidId",
  /// "MalformedReply", "NoTable", or for another failed exchange the
  /// status's name (ZKIPC::StatusName: "HostGone", "TimedOut", ...).
  const char* Reason() const {
    switch (outcome_) {
      case Outcome::Registered:
        return "Registered";
      case Outcome::InvalidId:
        return "InvalidId";
      case Outcome::MalformedReply:
        return "MalformedReply";
      case Outcome::NoTable:
        return "NoTable";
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

  /// A failed exchange; NoMaster says that there is no table.
  explicit Registration(ZKIPC::Status failed)
      : outcome_(failed == ZKIPC::Status::NoMaster ? Outcome::NoTable
                                                   : Outcome::Failed),
        status_(failed) {}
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

  /// Registers the symbol source of `record` with SendSymSrcRegMsg, and
  /// says how it went (see Registration). An answer of SS_ID 0 writes
  /// SendSymSrcRegMsg's one line to the debug channel; no other outcome
  /// writes anything.
  Registration Register(const QORVSymSrcRegData& record) {
    if (detached) return RegisterInProcess(record);
    Detail::WatchedOffice watched(*postOffice);
    // A copy of this clerk (never attached) that sends through the
    // watching office; it goes before the office does.
    SourceClerk sender(*this);
    sender.postOffice = &watched;
    void* info = nullptr;
    unsigned int infoSize = 0;
    const short id = sender.SendSymSrcRegMsg(record, &info, infoSize);
    Registration answered = OutcomeOf(watched, id, info, infoSize);
    DestroySymSrcInfo(&info);
    return answered;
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
  /// its information is copied into the Registration and released here. A
  /// receiver that reports information but hands back no block gave a
  /// reply without its information: MalformedReply.
  Registration RegisterInProcess(const QORVSymSrcRegData& record) const {
    if (symTblReceiver == nullptr) return Registration(ZKIPC::Status::NoMaster);
    void* info = nullptr;
    unsigned int infoSize = 0;
    const short id = SendSymSrcRegMsg(record, &info, infoSize);
    if (info == nullptr && infoSize != 0) {
      return Registration(Registration::Outcome::MalformedReply);
    }
    Registration answered =
        Registration::Answered(static_cast<unsigned char>(id), info, infoSize);
    DestroySymSrcInfo(&info);
    return answered;
  }

  /// What SendSymSrcRegMsg's result `id`, with the information it handed
  /// back, means, told by what `watched` saw of the exchange.
  static Registration OutcomeOf(const Detail::WatchedOffice& watched, short id,
                                const void* info, unsigned int infoSize) {
    // Nothing sent: the registration block could not be made.
    if (!watched.sent) return Registration(ZKIPC::Status::TooLarge);
    if (watched.status != ZKIPC::Status::Ok) {
      return Registration(watched.status);
    }
    if (watched.fault != SymSrcRegReplyFault::None) {
      return Registration(Registration::Outcome::MalformedReply);
    }
    // The information announced but not handed back: no memory for it.
    if (watched.answer.infoLength != 0 && info == nullptr) {
      return Registration(ZKIPC::Status::TooLarge);
    }
    return Registration::Answered(static_cast<unsigned char>(id), info,
                                  infoSize);
  }
};

}  // namespace QORV

#endif  // QORVMAIL_SOURCECLERK_H_
