// qorvmail-source: a symbol source of the main job, as its own process. It
// joins the exchange hosted at an endpoint, registers each name it is
// given, sends add-data tagged with the SS_ID that came back, and prints
// what the symbol table answered.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Job.h"
#include "QORVMail/SymSrcMailClerk.h"
#include "ZKUtil/ZKIPC.h"

namespace {

constexpr char kUsage[] =
    "usage: qorvmail-source ENDPOINT NAME...\n"
    "\n"
    "Joins the exchange hosted at ENDPOINT (unix:PATH on Linux, pipe:NAME\n"
    "on Windows; see qorvmail-symtab), registers a symbol source for each\n"
    "NAME, then sends one add-data message (\"QORV.SYMSRC.ADDDATA\") for\n"
    "each, tagged with the SS_ID its registration got. Prints every answer.\n"
    "Exits 0 when every registration got an SS_ID and every add-data was\n"
    "accepted, 1 when one did not, 2 when it cannot join.\n";

class SourceClerk : public SymSrcMailClerk {
 public:
  explicit SourceClerk(ZKIPC::PostOffice* office)
      : SymSrcMailClerk(office, /*id=*/0, /*receiver=*/nullptr) {}
  ~SourceClerk() noexcept(false) override = default;
  SourceClerk(const SourceClerk&) = delete;
  SourceClerk& operator=(const SourceClerk&) = delete;

  // Registers `name`; returns its SS_ID, 0 when it got none.
  unsigned char Register(const char* name, std::uint32_t value) const {
    std::string text1(name);
    std::string text2 = "source \"" + text1 + "\" of process " +
                        std::to_string(QORV::Job::ProcessId());
    const QORVSymSrcRegData record{value, value + 1, text1.data(), text2.data(),
                                   value + 2};
    void* info = nullptr;
    unsigned int infoSize = 0;
    const short id = SendSymSrcRegMsg(record, &info, infoSize);
    std::printf("[source] registered \"%s\": SS_ID %d", name, id);
    if (info != nullptr) {
      std::printf(", information \"%.*s\"", static_cast<int>(infoSize),
                  static_cast<const char*>(info));
    }
    std::printf("\n");
    DestroySymSrcInfo(&info);
    return static_cast<unsigned char>(id);
  }

  // Sends `text` as add-data of `id`; true when the symbol table took it.
  bool SendData(unsigned char id, const std::string& text) {
    QORVAddData record;
    record.sourceId = SourceId(id);
    record.length = static_cast<std::uint32_t>(text.size());
    record.data = text.data();
    record.extra0 = 0;
    std::memset(record.tail, 0, sizeof record.tail);
    ZKIPC::BlockMsg msg;
    if (!MarshallAddDataMsg(record, msg)) {
      std::printf("[source] add-data for SS_ID %u: not marshalled\n", id);
      return false;
    }
    msg.SetName(QORV::Job::kAddDataMsgName);
    ZKIPC::Reply reply;
    const ZKIPC::Status status = postOffice->SendMsg(msg, &reply, nullptr);
    DestroyBlockMsgContents(msg.data);
    std::printf("[source] add-data for SS_ID %u, %zu bytes: %s (status %d)\n",
                id, text.size(),
                status == ZKIPC::Status::Ok ? "accepted" : "not accepted",
                static_cast<int>(status));
    return status == ZKIPC::Status::Ok;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 ||
                    std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  ZKIPC::Exchange exchange;
  std::string error;
  if (!exchange.Join(argv[1], {}, &error)) {
    std::fprintf(stderr, "qorvmail-source: %s\n", error.c_str());
    return 2;
  }
  ZKIPC::PostOffice office(PostOfficeRole::Sender, exchange);
  SourceClerk clerk(&office);

  bool allWent = true;
  std::vector<unsigned char> ids;
  for (int i = 2; i < argc; ++i) {
    ids.push_back(
        clerk.Register(argv[i], static_cast<std::uint32_t>(10 * (i - 1))));
    allWent = allWent && ids.back() != 0;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == 0) continue;
    const std::string text = "data of " + std::string(argv[2 + i]) +
                             " from process " +
                             std::to_string(QORV::Job::ProcessId());
    allWent = clerk.SendData(ids[i], text) && allWent;
  }
  return allWent ? 0 : 1;
}
