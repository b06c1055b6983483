// The whole traffic through the stand-in post office, in one process:
// a symbol table on the master office answers registrations, a symbol
// source on a sender office registers two sources (one is refused with
// SS_ID 0) and sends add-data, and two viewers on the master office read
// it, each through its own SS_ID filter. It also names the product's
// registry key.
//
// Exits 0 only when every step gave what it should, so that the consumer
// test (scripts/consumer-test.sh) builds this program against an installed
// package and runs it as an application's own.
#include <QORVMail/MarshalledMsg.h>
#include <QORVMail/RootKey.h>
#include <QORVMail/SymSrcMailClerk.h>
#include <QORVMail/SymSrcRegReply.h>
#include <QORVMail/Version.h>
#include <QORVMail/ZKExcludeDLL.h>
#include <ZKUtil/ZKIPC.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// The headers are those of the package that the program links: its build
// gives the package's version (CMake's, or pkg-config's --modversion).
static_assert(QORVMAIL_VERSION_MAJOR == PACKAGE_VERSION_MAJOR &&
                  QORVMAIL_VERSION_MINOR == PACKAGE_VERSION_MINOR &&
                  QORVMAIL_VERSION_PATCH == PACKAGE_VERSION_PATCH,
              "Version.h and the package disagree");

namespace {

constexpr char kAddDataMsgName[] = "DEMO.ADDDATA";

int failures = 0;

// A step that did not give what it should; the exit status counts them.
void Expect(bool ok, const char* what) {
  if (ok) return;
  std::printf("FAILED: %s\n", what);
  ++failures;
}

void PrintHex(const char* title, const void* data, std::size_t size) {
  std::printf("  %s (%zu bytes):\n", title, size);
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t row = 0; row < size; row += 16) {
    std::printf("    %04zx ", row);
    for (std::size_t i = row; i < row + 16; ++i) {
      if (i < size) {
        std::printf(" %02x", bytes[i]);
      } else {
        std::printf("   ");
      }
    }
    std::printf("  ");
    for (std::size_t i = row; i < row + 16 && i < size; ++i) {
      std::putchar(bytes[i] >= 0x20 && bytes[i] < 0x7f ? bytes[i] : '.');
    }
    std::putchar('\n');
  }
}

// The symbol table: answers "QORV.SYMSRC.REGISTER" with an SS_ID and a few
// bytes of information. A source without a name gets SS_ID 0 and a
// reason.
class SymbolTableClerk : public SymSrcMailClerk {
 public:
  explicit SymbolTableClerk(ZKIPC::PostOffice* office)
      : SymSrcMailClerk(office, 0, nullptr) {}
  ~SymbolTableClerk() noexcept(false) override = default;

 protected:
  int ZKIPC_OnBlockMessage(const ConnectionContext*, const ZKIPC::BlockMsg& msg,
                           ZKIPC::Reply* reply) override {
    if (std::strcmp(msg.name, QORV::kRegisterMsgName) != 0) return 0;
    std::printf("[symbol table] received \"%s\"\n", msg.name);
    PrintHex("registration block", msg.data, msg.size);
    QORVSymSrcRegData record{};
    if (!UnmarshallSymSrcRegMsg(msg, record)) {
      std::printf("[symbol table] block refused\n");
      return 0;
    }
    std::printf(
        "  record: value1=%u value2=%u value3=%u text1=\"%s\" text2=\"%s\"\n",
        record.value1, record.value2, record.value3, record.text1,
        record.text2);

    const bool named = record.text1[0] != '\0';
    const unsigned char id = named ? nextId_++ : 0;
    // A refusal can carry information too; the source releases it all the
    // same.
    const std::string info = named ? std::string("table:") + record.text1
                                   : std::string("refused: no name");
    // The registration reply: SS_ID, 7 unused bytes, info length, info.
    if (!QORV::SetSymSrcRegReply(reply, id, info.data(),
                                 static_cast<unsigned int>(info.size()))) {
      return 0;
    }
    unsigned int size = 0;
    const void* blob = reply->BlobVal(&size, 0);
    PrintHex("registration reply", blob, size);
    return 1;
  }

 private:
  unsigned char nextId_ = 200;
};

// A viewer of add-data: answers the messages that its filter accepts and
// declines the others, which the office then offers to the next client.
class ViewerClerk : public SymSrcMailClerk {
 public:
  ViewerClerk(ZKIPC::PostOffice* office, unsigned char id)
      : SymSrcMailClerk(office, id, nullptr) {}
  ~ViewerClerk() noexcept(false) override = default;

 protected:
  int ZKIPC_OnBlockMessage(const ConnectionContext*, const ZKIPC::BlockMsg& msg,
                           ZKIPC::Reply*) override {
    if (std::strcmp(msg.name, kAddDataMsgName) != 0) return 0;
    QORVAddData record;
    const bool accepted = UnmarshallAddDataMsg(msg, record);
    if (!accepted) {
      std::printf("[viewer %u] refused add-data of SS_ID %u (%u bytes)\n", ssId,
                  record.sourceId.ssId, record.length);
      return 0;
    }
    std::printf(
        "[viewer %u] accepted add-data of SS_ID %u: %u bytes \"%.*s\", "
        "extra0=%u\n",
        ssId, record.sourceId.ssId, record.length,
        static_cast<int>(record.length), static_cast<const char*>(record.data),
        record.extra0);
    taken.assign(static_cast<const char*>(record.data), record.length);
    return 1;
  }

 public:
  std::string taken;  // the payload of the last message it took
};

// The symbol source: registers and sends add-data from a sender office.
class SourceClerk : public SymSrcMailClerk {
 public:
  explicit SourceClerk(ZKIPC::PostOffice* office)
      : SymSrcMailClerk(office, 0, nullptr) {}
  ~SourceClerk() noexcept(false) override = default;

  // Registers `name` and returns its SS_ID; `information` receives what
  // came with it. The record's strings are `char*`: here they point into
  // strings of our own, which outlive the call.
  unsigned char Register(std::string name, std::string description,
                         std::uint32_t value, std::string& information) {
    std::printf("\n[source] registering \"%s\"\n", name.c_str());
    const QORVSymSrcRegData record{value, value + 1, &name[0], &description[0],
                                   value + 2};
    void* info = nullptr;
    unsigned int infoSize = 0;
    std::fflush(stdout);
    const short id = SendSymSrcRegMsg(record, &info, infoSize);
    std::printf("[source] SS_ID %d, %u bytes of information", id, infoSize);
    if (info != nullptr)
      std::printf(": \"%.*s\"", static_cast<int>(infoSize),
                  static_cast<const char*>(info));
    std::printf("\n");
    information.assign(static_cast<const char*>(info),
                       info == nullptr ? 0 : infoSize);
    DestroySymSrcInfo(&info);
    Expect(info == nullptr, "DestroySymSrcInfo clears the pointer");
    return static_cast<unsigned char>(id);
  }

  // Sends `text` tagged with SS_ID `id`; true when a viewer took it.
  bool SendData(unsigned char id, const char* text) {
    QORVAddData record;  // every carried byte zero
    record.sourceId = id;
    record.length = static_cast<std::uint32_t>(std::strlen(text));
    record.data = text;
    record.extra0 = 1;
    // The block goes back through this clerk when `out` goes out of scope,
    // also if the post office throws.
    QORV::MarshalledMsg out(*this);
    if (!MarshallAddDataMsg(record, out.Msg())) return false;
    out.Msg().SetName(kAddDataMsgName);
    std::printf("\n[source] sending \"%s\" tagged with SS_ID %u\n",
                out.Msg().name, id);
    PrintHex("add-data block", out.Msg().data, out.Msg().size);
    ZKIPC::Reply reply;
    const ZKIPC::Status status =
        postOffice->SendMsg(out.Msg(), &reply, nullptr);
    if (status != ZKIPC::Status::Ok)
      std::printf("[source] no viewer took it\n");
    return status == ZKIPC::Status::Ok;
  }
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice tableOffice(PostOfficeRole::Master, exchange);
  ZKIPC::PostOffice sourceOffice(PostOfficeRole::Sender, exchange);
  {
    SymbolTableClerk table(&tableOffice);
    ViewerClerk otherViewer(&tableOffice, 201);
    ViewerClerk ownViewer(&tableOffice, 200);
    SourceClerk source(&sourceOffice);
    std::printf("symbol table: receiving=%d master=%d; source: sending=%d\n",
                table.IsReceiving(), table.IsMaster(), source.IsSending());
    Expect(table.IsReceiving() && table.IsMaster() && source.IsSending(),
           "each clerk takes the side of its office");
    Expect(tableOffice.ClientCount() == 3 && sourceOffice.ClientCount() == 0,
           "the receiving clerks, and only they, attach themselves");

    std::string information;
    const unsigned char alpha =
        source.Register("alpha", "first source", 10, information);
    Expect(alpha == 200 && information == "table:alpha",
           "alpha gets SS_ID 200 and its information");
    std::printf(
        "[source] a registration without a name is refused; the library "
        "reports it on the debug channel:\n");
    Expect(source.Register("", "nameless source", 20, information) == 0 &&
               information == "refused: no name",
           "a nameless source gets SS_ID 0, with a reason to release");

    Expect(source.SendData(alpha, "for viewer 200 only") &&
               ownViewer.taken == "for viewer 200 only" &&
               otherViewer.taken.empty(),
           "add-data of SS_ID 200 passes viewer 200's filter only");
    Expect(source.SendData(0, "for every viewer") &&
               otherViewer.taken == "for every viewer",
           "add-data of SS_ID 0 passes every filter");
  }
  Expect(tableOffice.ClientCount() == 0, "the clerks detach when they go");

  const QORV::RootKey productKey;
  std::printf("\nproduct registry key: HKEY_LOCAL_MACHINE\\%s\n",
              productKey.Path().c_str());
  Expect(productKey.Path() == "SOFTWARE\\ZKUtil\\QORV2",
         "the product key is QORV2 under the maker's key");
  Expect(ZKExcludeDLL() == 1, "ZKExcludeDLL answers 1");

  std::printf(failures == 0 ? "demo: every step as expected\n"
                            : "demo: %d step(s) FAILED\n",
              failures);
  return failures == 0 ? 0 : 1;
}
