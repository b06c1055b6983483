// A symbol source of the example between processes. It joins the exchange
// at ENDPOINT, registers a source for each NAME and sends one add-data
// message of each SS_ID it got, through QORV::SourceClerk: no clerk class
// of its own, and every failure with its reason.
//
//   qorvmail-example-source ENDPOINT NAME...
//
// Prints a line for each registration and each add-data. Exits 0 when
// every one went through, 1 otherwise, 2 when it cannot join.
#include <QORVMail/QORVAddData.h>
#include <QORVMail/QORVSymSrcRegData.h>
#include <QORVMail/SourceClerk.h>
#include <ZKUtil/ZKIPC.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "Example.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qorvmail-example-source ENDPOINT NAME...\n");
    return 2;
  }
  ZKIPC::Exchange exchange;
  std::string error;
  if (!exchange.Join(argv[1], ZKIPC::ExchangeLimits(), &error)) {
    std::fprintf(stderr, "qorvmail-example-source: %s\n", error.c_str());
    return 2;
  }
  ZKIPC::PostOffice office(PostOfficeRole::Sender, exchange);
  QORV::SourceClerk clerk(&office);

  int failed = 0;
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    char description[] = "a source of the example";
    // The record's strings are char*; before C++17 a string's data() is
    // const, &name[0] is not.
    // NOLINTNEXTLINE(readability-container-data-pointer)
    const QORVSymSrcRegData record = {1, 0, &name[0], description, 0};
    const QORV::Registration registration = clerk.Register(record);
    const std::string info =
        example::Printable(registration.Info(), registration.InfoLength());
    if (!registration.Registered()) {
      std::printf("\"%s\": not registered (%s) %s\n",
                  example::Printable(name).c_str(), registration.Reason(),
                  info.c_str());
      ++failed;
      continue;
    }
    std::printf("\"%s\": SS_ID %u, %s\n", example::Printable(name).c_str(),
                static_cast<unsigned int>(registration.SsId()), info.c_str());

    const std::string payload = "hello from " + name;
    QORVAddData data;
    data.sourceId = registration.SsId();
    data.length = static_cast<std::uint32_t>(payload.size());
    data.data = payload.data();
    const ZKIPC::Status sent =
        clerk.SendAddData(example::kAddDataMsgName, data);
    std::printf("\"%s\": add-data %s\n", example::Printable(name).c_str(),
                ZKIPC::StatusName(sent));
    if (sent != ZKIPC::Status::Ok) ++failed;
  }
  return failed == 0 ? 0 : 1;
}
