// A usage error: what is wrong, apart from the word it is wrong about, so
// that a script's error names the word by its place and never shows the
// text of a file that is not a script.
#pragma once

#include <string>
#include <vector>

namespace galvor::tool {

struct UsageError {
    std::string problem;  // never holds the word
    std::string word;     // the word at fault as given; empty when no one word is
    std::string option;   // the option the word is the value of ("--count"), if any
    std::string command;  // the command it belongs to, if any
};

// On the command line: [COMMAND: ][OPTION ]['WORD': ]PROBLEM
std::string CommandLineText(const UsageError& error);
// In a script, of the line's words: [COMMAND: ][OPTION: | word N: ]PROBLEM
std::string ScriptLineText(const UsageError& error, const std::vector<std::string>& words);

}  // namespace galvor::tool
