#include "release/arguments.h"

#include "release/store.h"

namespace release {
namespace {

// The operands of a usage line, by position: "BUILD_DIR STORE_DIR --version N" gives BUILD_DIR
// and STORE_DIR; "STORE_DIR | BASE_URL" gives one operand, "STORE_DIR or BASE_URL".
std::vector<std::string> operandNames(const std::string& usage) {
    std::vector<std::string> names;
    bool joining = false;
    std::size_t start = 0;
    while (start < usage.size()) {
        std::size_t end = usage.find(' ', start);
        if (end == std::string::npos) end = usage.size();
        const std::string word = usage.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        if (word[0] == '-' || word[0] == '[') break;
        if (word == "|") {
            joining = true;
        } else if (joining && !names.empty()) {
            names.back() += " or " + word;
            joining = false;
        } else {
            names.push_back(word);
        }
    }
    return names;
}

}  // namespace

bool parseArguments(const Arguments& arguments, const CommandInfo& info, CommandLine& line,
                    std::string& error) {
    line = CommandLine{};
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            line.operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = argument;
        std::string value;
        bool inlineValue = false;
        if (auto eq = argument.find('='); argument.starts_with("--") && eq != std::string::npos) {
            name = argument.substr(0, eq);
            value = argument.substr(eq + 1);
            inlineValue = true;
        }
        if (info.flags.contains(name) && !inlineValue) {
            line.flags.insert(name);
        } else if (info.valued.contains(name)) {
            if (!inlineValue) {
                if (i + 1 == arguments.size()) {
                    error = name + " needs a value";
                    return false;
                }
                value = arguments[++i];
            }
            line.values[name] = value;
            line.all[name].push_back(value);
        } else {
            error = "unknown option " + argument;
            return false;
        }
    }
    if (line.operands.size() < info.minOperands) {
        const auto names = operandNames(info.usage);
        error = "missing operand";
        if (line.operands.size() < names.size()) error += " " + names[line.operands.size()];
        return false;
    }
    if (line.operands.size() > info.maxOperands) {
        error = "unexpected operand " + line.operands[info.maxOperands];
        return false;
    }
    return true;
}

int usageError(const CommandInfo& info, const std::string& text, Console& console) {
    console.err << "mirask-release " << info.name << ": " << printable(text) << "\n"
                << "usage: mirask-release " << info.name << " " << info.usage << "\n";
    return exitUsage;
}

int prepare(const Arguments& arguments, const CommandInfo& info, CommandLine& line,
            Console& console) {
    for (const auto& argument : arguments) {
        if (argument == "--") break;
        if (argument == "--help" || argument == "-h") {
            console.out << "usage: mirask-release " << info.name << " " << info.usage << "\n\n"
                        << info.summary << "\n\n"
                        << info.details;
            return exitOk;
        }
    }
    std::string error;
    if (!parseArguments(arguments, info, line, error)) return usageError(info, error, console);
    return -1;
}

bool parseNumber(const std::string& text, std::uint32_t& value) {
    if (text.empty() || text.size() > 9) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return true;
}

}  // namespace release
