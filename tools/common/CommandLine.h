// The command line of every QORVMail tool, read one way: options are
// --NAME, or --NAME VALUE and --NAME=VALUE for those that take a value,
// anywhere among the operands until "--"; "-" alone is an operand.
// -h and --help print the usage and the help on standard output, --version
// prints "PROGRAM (QORVMail) X.Y.Z", both exit 0; an unknown option, a
// missing value or a value given to a flag is named on standard error
// with the usage, and exits 2. The usage lines that an error prints are
// the help's first lines.
#ifndef QORVMAIL_TOOLS_COMMON_COMMANDLINE_H_
#define QORVMAIL_TOOLS_COMMON_COMMANDLINE_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace QORV::Tools {

// One option of a tool, named without its leading "--".
struct OptionSpec {
  const char* name;
  // The name of its value in the usage ("N"), or nullptr for a flag.
  const char* value = nullptr;
};

// Exit status of a usage error, the same for every tool.
inline constexpr int kUsageError = 2;

class CommandLine {
 public:
  // `usage`: the lines "usage: PROGRAM ..." (and "       PROGRAM ..."),
  // each ending in a newline; `help`: what follows them in --help.
  CommandLine(const char* program, const char* usage, const char* help,
              std::initializer_list<OptionSpec> options);

  // Reads the arguments. When the program is done already (help, version,
  // a usage error, each printed here), returns its exit status.
  std::optional<int> Parse(int argc, char** argv);

  // True when the option was given.
  bool Has(const char* name) const;
  // The value it was last given; nullptr when it was not.
  const char* Value(const char* name) const;
  // Every value it was given, in order (an option that may repeat).
  std::vector<const char*> Values(const char* name) const;
  // The arguments that are not options, in order.
  const std::vector<const char*>& Operands() const { return operands_; }

  // A usage error found after parsing: prints "PROGRAM: REASON" with the
  // usage on standard error; returns kUsageError.
  int Fail(const std::string& reason) const;

 private:
  struct Given {
    const OptionSpec* known;
    const char* value;
  };
  const OptionSpec* Find(const std::string& name) const;
  // Takes the option argv[i] (and its value, moving `i` past it).
  std::optional<int> Take(int argc, char** argv, int& i);

  const char* program_;
  const char* usage_;
  const char* help_;
  std::vector<OptionSpec> options_;
  std::vector<Given> given_;
  std::vector<const char*> operands_;
};

// Reads a decimal number (digits, and a point for a fraction) in
// [low, high].
bool ParseNumber(const char* text, double low, double high, double& value);
// Reads a whole decimal number (digits only) in [low, high].
bool ParseWhole(const char* text, unsigned long low, unsigned long high,
                unsigned long& value);

}  // namespace QORV::Tools

#endif  // QORVMAIL_TOOLS_COMMON_COMMANDLINE_H_
