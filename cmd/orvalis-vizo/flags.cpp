/*
 * Matches arguments against registered flags and writes the values straight into the callers'
 * variables. String and Bool record a pointer to the target, so they have to run before Parse,
 * which looks up each name with Find. Parse stores values as it goes, so an error leaves earlier
 * flags already set. Usage prints defaults saved at registration, which a parse does not change.
 */
#include "flags.h"

#include <algorithm>

#include "base/text.h"

namespace vizo::flags {
namespace {

// Go's strconv.ParseBool.
bool ParseBool(const std::string& s, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  // Only one of the two pointers is set, and Parse and Usage tell the kinds apart by it.
  flags_.push_back({std::move(name), std::move(usage), *target, target, nullptr});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back(
      {std::move(name), std::move(usage), *target ? "true" : "false", nullptr, target});
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& message) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // "-" alone and non-flags end the flags
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects "---x" and "-=v"; a bare "--" has already left the loop.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message = "bad flag syntax: " + s;
      return Outcome::kError;
    }
    bool has_value = false;
    std::string value;
    // Only the first '=' splits: "-config=a=b" gives the value "a=b", and "-config=" gives an
    // empty value that still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      // Reached only after Find fails, so a registered "h" or "help" takes precedence.
      if (name == "help" || name == "h") return Outcome::kHelp;
      message = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    if (f->flag != nullptr) {
      // A bool never takes the next argument: "-check false" sets true and stops at "false".
      if (!has_value) {
        *f->flag = true;
      } else if (!ParseBool(value, *f->flag)) {
        message = "invalid boolean value " + Quote(value) + " for -" + name + ": parse error";
        return Outcome::kError;
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        message = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // The next argument is taken whatever it looks like, even "--".
      value = args[++i];
    }
    *f->str = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->str != nullptr) out += " string";
    out += "\n    \t" + f->usage;
    if (f->str != nullptr && !f->def.empty()) out += " (default " + Quote(f->def) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace vizo::flags
