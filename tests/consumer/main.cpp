// An application's own clerks over an installed QORVMail: a symbol table
// on the master office answers registrations and reads add-data, a symbol
// source on a sender office registers and sends. Exits 0 when every step
// gave what it should.
#include <QORVMail/MailClerk.h>
#include <QORVMail/RootKey.h>
#include <QORVMail/SymSrcMailClerk.h>
#include <QORVMail/ZKExcludeDLL.h>
#include <ZKUtil/ZKIPC.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Runs a registration and an add-data exchange inside one process. Both offices share one
// Exchange, so what the source sends arrives in the table's block handler, whose reply travels
// back to the source. The table has to be attached before the source sends, and both offices
// outlive the clerks in the inner block. A failed check is counted and the run goes on; the count
// decides the closing line and the exit code.
constexpr char kAddDataName[] = "CONSUMER.ADDDATA";
constexpr unsigned char kAssignedId = 42;

int failures = 0;

void Check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

class TableClerk : public SymSrcMailClerk {
 public:
  explicit TableClerk(ZKIPC::PostOffice* office)
      : SymSrcMailClerk(office, kAssignedId, nullptr) {}
  ~TableClerk() noexcept(false) override = default;

  std::string lastText1;
  std::string lastPayload;

 protected:
  // Returns 1 for a block it took and 0 for one it did not, be it an unknown name or a failed
  // unmarshalling. The source's Send() relies on a refusal giving a status other than Ok.
  int ZKIPC_OnBlockMessage(const ConnectionContext*, const ZKIPC::BlockMsg& msg,
                           ZKIPC::Reply* reply) override {
    if (std::strcmp(msg.name, QORV::kRegisterMsgName) == 0) {
      QORVSymSrcRegData record{};
      if (!UnmarshallSymSrcRegMsg(msg, record)) return 0;
      lastText1 = record.text1;
      // The registration reply: SS_ID, 7 bytes not read, the info length
      // (32-bit little-endian), then the information.
      const char info[] = "consumer";
      // Leaves out the terminating zero, so the length is 8 and the blob below is 12 + 8 = 20
      // bytes. Zero-initialising the blob also settles the seven bytes that are not read.
      const std::uint32_t length = sizeof info - 1;
      unsigned char blob[12 + sizeof info - 1] = {};
      blob[0] = kAssignedId;
      for (int i = 0; i < 4; ++i) {
        // Writes the lowest byte first whatever the machine's byte order: 8 becomes 08 00 00 00.
        blob[8 + i] = static_cast<unsigned char>(length >> (8 * i));
      }
      std::memcpy(blob + 12, info, length);
      return reply->SetBlob(blob, sizeof blob) ? 1 : 0;
    }
    if (std::strcmp(msg.name, kAddDataName) == 0) {
      QORVAddData record;
      if (!UnmarshallAddDataMsg(msg, record)) return 0;
      // Copies by length, as the sender's length does not count a terminating zero.
      lastPayload.assign(static_cast<const char*>(record.data), record.length);
      return 1;
    }
    return 0;
  }
};

class SourceClerk : public SymSrcMailClerk {
 public:
  explicit SourceClerk(ZKIPC::PostOffice* office)
      : SymSrcMailClerk(office, 0, nullptr) {}
  ~SourceClerk() noexcept(false) override = default;

  bool Send(unsigned char id, const char* text) {
    QORVAddData record;
    record.sourceId = SourceId(id);
    record.length = static_cast<std::uint32_t>(std::strlen(text));
    record.data = text;
    record.extra0 = 0;
    std::memset(record.tail, 0, sizeof record.tail);
    ZKIPC::BlockMsg msg;
    if (!MarshallAddDataMsg(record, msg)) return false;
    // Set after marshalling, so this name stands whatever the marshalling put there; the table's
    // handler picks its branch by it.
    msg.SetName(kAddDataName);
    ZKIPC::Reply reply;
    const ZKIPC::Status status = postOffice->SendMsg(msg, &reply, nullptr);
    // Released before the status is looked at, so a refused send does not leak the block.
    DestroyBlockMsgContents(msg.data);
    return status == ZKIPC::Status::Ok;
  }
};

}  // namespace

int main() {
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  ZKIPC::PostOffice sender(PostOfficeRole::Sender, exchange);
  {
    TableClerk table(&master);
    SourceClerk source(&sender);
    Check(table.IsMaster() && table.IsReceiving(), "the table is the master");
    Check(source.IsSending(), "the source sends");
    // The source also exists by now, but it belongs to the other office and does not count here.
    Check(master.ClientCount() == 1, "the table attached itself");

    const QORVSymSrcRegData record{1, 2, "alpha", "first source", 3};
    void* info = nullptr;
    unsigned int infoSize = 0;
    const short id = source.SendSymSrcRegMsg(record, &info, infoSize);
    Check(id == kAssignedId, "registration answers the table's SS_ID");
    Check(table.lastText1 == "alpha", "the table read the record");
    Check(info != nullptr && infoSize == 8 &&
              std::memcmp(info, "consumer", 8) == 0,
          "the information came back");
    source.DestroySymSrcInfo(&info);
    Check(info == nullptr, "DestroySymSrcInfo cleared the pointer");

    // The send has to come first: it fills lastPayload before the right-hand side reads it.
    Check(source.Send(kAssignedId, "payload") && table.lastPayload == "payload",
          "add-data of the table's SS_ID arrives");
    // Sends with 43 while the table was built with 42.
    Check(!source.Send(kAssignedId + 1, "other"),
          "add-data of another SS_ID is refused");

    SourceClerk copy(source);
    Check(copy.IsSending(), "a copy keeps its side");
  }
  // Checked after the block has destroyed the clerks but while the office still exists.
  Check(master.ClientCount() == 0, "the table detached itself");
  Check(ZKExcludeDLL() == 1, "ZKExcludeDLL");
  // The size is never 0; the point is that sizeof compiles only if the header defines the type
  // completely.
  Check(sizeof(QORV::RootKey) > 0, "RootKey is declared");

  std::printf(failures == 0 ? "consumer: PASS\n" : "consumer: FAIL\n");
  return failures == 0 ? 0 : 1;
}
