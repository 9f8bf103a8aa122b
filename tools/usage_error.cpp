#include "usage_error.h"

#include <algorithm>

namespace galvor::tool {
namespace {

std::string CommandPart(const UsageError& error) { return error.command.empty() ? "" : error.command + ": "; }

}  // namespace

std::string CommandLineText(const UsageError& error) {
    std::string subject = error.option;
    if (!error.word.empty()) subject += (subject.empty() ? "'" : " '") + error.word + "'";
    return CommandPart(error) + (subject.empty() ? "" : subject + ": ") + error.problem;
}

std::string ScriptLineText(const UsageError& error, const std::vector<std::string>& words) {
    std::string subject = error.option;
    if (subject.empty() && !error.word.empty()) {
        // A word that is only part of one (a flag among others) is not
        // found whole.
        const auto found = std::find(words.begin(), words.end(), error.word);
        subject = found == words.end() ? "a word" : "word " + std::to_string(found - words.begin() + 1);
    }
    return CommandPart(error) + (subject.empty() ? "" : subject + ": ") + error.problem;
}

}  // namespace galvor::tool
