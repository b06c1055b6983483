#include "CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QORVMail/Version.h"

namespace QORV::Tools {

CommandLine::CommandLine(const char* program, const char* usage,
                         const char* help,
                         std::initializer_list<OptionSpec> options)
    : program_(program), usage_(usage), help_(help), options_(options) {}

const OptionSpec* CommandLine::Find(const std::string& name) const {
  for (const OptionSpec& known : options_) {
    if (name == known.name) return &known;
  }
  return nullptr;
}

std::optional<int> CommandLine::Parse(int argc, char** argv) {
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is too short to be an option and stays an operand, which lets a program use it
    // for standard input.
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      operands_.push_back(argv[i]);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage_, stdout);
      std::fputs("\n", stdout);
      std::fputs(help_, stdout);
      return std::fflush(stdout) == 0 ? 0 : kUsageError;
    }
    if (arg == "--version") {
      std::printf("%s (QORVMail) %d.%d.%d\n", program_, QORVMAIL_VERSION_MAJOR,
                  QORVMAIL_VERSION_MINOR, QORVMAIL_VERSION_PATCH);
      return std::fflush(stdout) == 0 ? 0 : kUsageError;
    }
    if (const auto done = Take(argc, argv, i)) return done;
  }
  return std::nullopt;
}

std::optional<int> CommandLine::Take(int argc, char** argv, int& i) {
  const std::string arg = argv[i];
  const std::size_t equals = arg.find('=');
  // For "--code-page=437" equals is 11, so the name is the 9 characters from index 2. Without '=',
  // npos - 2 is still past any length and the whole rest is the name.
  const OptionSpec* known =
      arg.compare(0, 2, "--") == 0 ? Find(arg.substr(2, equals - 2)) : nullptr;
  if (known == nullptr) return Fail("unknown option " + arg.substr(0, equals));
  const char* value = nullptr;
  if (known->value == nullptr) {
    if (equals != std::string::npos) {
      return Fail("option --" + std::string(known->name) + " takes no value");
    }
  } else if (equals != std::string::npos) {
    value = argv[i] + equals + 1;
  } else if (i + 1 < argc) {
    // Moves Parse's own index, so the value is not parsed again; it is taken even when it starts
    // with a dash.
    value = argv[++i];
  } else {
    return Fail("option --" + std::string(known->name) + " needs a value (" +
                known->value + ")");
  }
  given_.push_back({known, value});
  return std::nullopt;
}

bool CommandLine::Has(const char* name) const {
  return std::any_of(given_.begin(), given_.end(), [name](const Given& given) {
    return std::strcmp(given.known->name, name) == 0;
  });
}

const char* CommandLine::Value(const char* name) const {
  // The last one given wins; null means absent or an option that takes no value.
  const char* value = nullptr;
  for (const Given& given : given_) {
    if (std::strcmp(given.known->name, name) == 0) value = given.value;
  }
  return value;
}

std::vector<const char*> CommandLine::Values(const char* name) const {
  std::vector<const char*> values;
  for (const Given& given : given_) {
    if (std::strcmp(given.known->name, name) == 0)
      values.push_back(given.value);
  }
  return values;
}

int CommandLine::Fail(const std::string& reason) const {
  std::fprintf(stderr, "%s: %s\n%sTry '%s --help' for more.\n", program_,
               reason.c_str(), usage_, program_);
  return kUsageError;
}

bool ParseNumber(const char* text, double low, double high, double& value) {
  // Digits and a point only: strtod would take signs, exponents and hex.
  if (text == nullptr || *text == '\0' ||
      text[std::strspn(text, "0123456789.")] != '\0') {
    return false;
  }
  char* end = nullptr;
  const double parsed = std::strtod(text, &end);
  // Catches what the character check lets through: "1.2.3" stops at the second point, and "."
  // converts nothing.
  if (*end != '\0' || !(parsed >= low && parsed <= high)) return false;
  value = parsed;
  return true;
}

bool ParseWhole(const char* text, unsigned long low, unsigned long high,
                unsigned long& value) {
  if (text == nullptr || *text == '\0' ||
      text[std::strspn(text, "0123456789")] != '\0') {
    return false;
  }
  // strtoul reports overflow through errno and never clears it, so an older error would otherwise
  // reject a good number.
  errno = 0;
  const unsigned long parsed = std::strtoul(text, nullptr, 10);
  if (errno != 0 || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

}  // namespace QORV::Tools
