// The symbol table of the example between processes. It hosts the
// exchange at ENDPOINT with its clerk on the master office, answers each
// registration with an SS_ID (the same again for a name it knows; 0, with
// the reason as information, for a source without a name or when the
// table is full), takes add-data only of the SS_IDs it gave out, and
// stops on SIGINT or SIGTERM (Ctrl-C on Windows), leaving the exchange and
// removing its socket or pipe.
//
//   qorvmail-example-table ENDPOINT
//
// Prints "serving ENDPOINT", a line for each message, and at the end
// "stopped by WHAT: N registrations, M add-data". Exits 0 after a clean
// stop, 2 when it cannot host.
#include <QORVMail/SymSrcMailClerk.h>
#include <QORVMail/SymSrcRegReply.h>
#include <ZKUtil/StopRequest.h>
#include <ZKUtil/ZKIPC.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Example.h"

namespace {

// The answering side derives its clerk: the messages reach it in
// ZKIPC_OnBlockMessage, on the exchange's threads, one per connection.
class TableClerk : public SymSrcMailClerk {
 public:
  explicit TableClerk(ZKIPC::PostOffice* master)
      : SymSrcMailClerk(master, 0, nullptr) {}
  ~TableClerk() noexcept(false) override = default;
  TableClerk(const TableClerk&) = delete;
  TableClerk& operator=(const TableClerk&) = delete;

  void PrintSummary(const char* why) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::printf("stopped by %s: %u registrations, %u add-data\n", why,
                registrations_, addData_);
    std::fflush(stdout);
  }

 protected:
  int ZKIPC_OnBlockMessage(const ConnectionContext* context,
                           const ZKIPC::BlockMsg& msg,
                           ZKIPC::Reply* reply) override {
    const unsigned long sender = context != nullptr ? context->processId : 0;
    if (std::strcmp(msg.name, QORV::kRegisterMsgName) == 0) {
      return Register(sender, msg, reply);
    }
    if (std::strcmp(msg.name, example::kAddDataMsgName) == 0) {
      return AddData(sender, msg);
    }
    return 0;  // not ours: the next clerk may take it
  }

 private:
  int Register(unsigned long sender, const ZKIPC::BlockMsg& msg,
               ZKIPC::Reply* reply) {
    QORVSymSrcRegData record = QORVSymSrcRegData();
    if (!UnmarshallSymSrcRegMsg(msg, record)) return 0;  // malformed
    // record.text1 points into the block: copy what the table keeps.
    const std::string name = record.text1;
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned char id = 0;
    std::string info;
    if (name.empty()) {
      info = "a source needs a name";
    } else {
      std::size_t known = 0;
      while (known < names_.size() && names_[known] != name) ++known;
      if (known == names_.size() && names_.size() < 255) names_.push_back(name);
      if (known < names_.size()) {
        id = static_cast<unsigned char>(known + 1);
        info = "source " + std::to_string(id) + " of the example table";
      } else {
        info = "the table is full";
      }
    }
    ++registrations_;
    std::printf("registration of \"%s\" from process %lu: SS_ID %u\n",
                example::Printable(name).c_str(), sender,
                static_cast<unsigned int>(id));
    std::fflush(stdout);
    return QORV::SetSymSrcRegReply(reply, id, info.data(),
                                   static_cast<unsigned int>(info.size()))
               ? 1
               : 0;
  }

  int AddData(unsigned long sender, const ZKIPC::BlockMsg& msg) {
    QORVAddData record;
    // The clerk's own SS_ID is 0, so its filter passes every record: the
    // table checks the SS_ID against those it gave out.
    if (!UnmarshallAddDataMsg(msg, record)) return 0;
    const unsigned int id = record.sourceId.ssId;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool known = id != 0 && id <= names_.size();
    if (known) ++addData_;
    std::printf("add-data from process %lu, SS_ID %u: \"%s\", %s\n", sender, id,
                example::Printable(record.data, record.length).c_str(),
                known ? "taken" : "refused");
    std::fflush(stdout);
    // Declining a message tells its sender: Unanswered.
    return known ? 1 : 0;
  }

  std::mutex mutex_;
  std::vector<std::string> names_;  // SS_ID n is names_[n - 1]
  unsigned int registrations_ = 0;
  unsigned int addData_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qorvmail-example-table ENDPOINT\n");
    return 2;
  }
  // Before the exchange starts its threads, so that only this one takes
  // the signals.
  Util::StopRequest stop;
  // The clerk is made, and attached, before the exchange serves, and the
  // exchange leaves before the clerk goes.
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  TableClerk table(&master);
  std::string error;
  if (!exchange.Host(argv[1], ZKIPC::ExchangeLimits(), &error)) {
    std::fprintf(stderr, "qorvmail-example-table: %s\n", error.c_str());
    return 2;
  }
  std::printf("serving %s\n", exchange.Endpoint().c_str());
  std::fflush(stdout);

  const char* why = stop.Wait();
  exchange.Leave();
  table.PrintSummary(why);
  return 0;
}
