// A command-line parser with the rules of Go's flag package, which operators
// of our other daemons are used to:
//   -name or --name; -name=value or -name value (not for bool flags, which
//   take -name=false); parsing stops at the first non-flag argument or "--";
//   -h and -help print the usage; unknown names and bad values are errors.
#pragma once

#include <string>
#include <vector>

namespace vizo::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // *target holds the default and receives the value; it must outlive Parse.
  void String(std::string name, std::string* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);

  enum class Outcome {
    kOk,     // flags set; Args() holds the rest
    kHelp,   // -h or -help: print Usage(), exit 0
    kError,  // `message` says why: print it and Usage(), exit 2
  };
  Outcome Parse(const std::vector<std::string>& args, std::string& message);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and every flag, sorted by name, with its type,
  // help text and non-empty default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;
    std::string* str = nullptr;
    bool* flag = nullptr;
  };
  Flag* Find(const std::string& name);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace vizo::flags
