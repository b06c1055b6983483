// The helpers of the installed headers as an application outside the
// tree uses them, as C++11: the version of the libraries loaded (which
// ZKUtil's export answers), the escaping of a peer's text, the add-data
// name of the tools' table, and a registration that finds no table.
// Exits 0 when each gave what it should.
#include <QORVMail/EscapedText.h>
#include <QORVMail/RuntimeVersion.h>
#include <QORVMail/SourceClerk.h>
#include <QORVMail/Version.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int failures = 0;

void Expect(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "helpers: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  Expect(QORV::RuntimeVersion() == static_cast<unsigned long>(QORVMAIL_VERSION),
         "RuntimeVersion is not the version built against");
  const std::string text = std::to_string(QORVMAIL_VERSION_MAJOR) + "." +
                           std::to_string(QORVMAIL_VERSION_MINOR) + "." +
                           std::to_string(QORVMAIL_VERSION_PATCH);
  Expect(text == QORV::RuntimeVersionText(), "RuntimeVersionText");

  Expect(QORV::EscapedText("a\"\r\n\x1b", 5) == "a\\\"\\x0d\\x0a\\x1b",
         "EscapedText");
  Expect(std::strcmp(QORV::kAddDataMsgName, "QORV.SYMSRC.ADDDATA") == 0,
         "kAddDataMsgName");

  // An exchange without a table, as in a process whose Join failed.
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice office(PostOfficeRole::Sender, exchange);
  QORV::SourceClerk clerk(&office);
  char name[] = "alpha";
  char description[] = "first source";
  const QORVSymSrcRegData record{1, 2, name, description, 3};
  const QORV::Registration registration = clerk.Register(record);
  Expect(registration.Result() == QORV::Registration::Outcome::NoTable &&
             std::strcmp(registration.Reason(), "NoTable") == 0,
         "a registration without a table is not NoTable");

  if (failures == 0) std::printf("helpers: all as expected\n");
  return failures == 0 ? 0 : 1;
}
