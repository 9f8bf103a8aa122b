// The tool's standard output: line by line, each line flushed at once (also
// where the C library buffers a line-buffered stream fully, as on Windows),
// and the first write that fails remembered, so that the command ends and
// its exit status says so.
#pragma once

#include <cstdio>
#include <string>

namespace galvor::tool {

// The status of a tool whose reader closed the pipe, as a shell reports a
// program that a broken pipe ended.
inline constexpr int kBrokenPipeStatus = 128 + 13;

class Output {
public:
    explicit Output(std::FILE* stream);

    // Each gives false once output has failed; nothing is written then.
    bool Line(const std::string& text);
    bool Text(const std::string& text);
    // A line that each call overwrites, on a terminal.
    bool LiveLine(const std::string& text);
    bool EndLiveLine();

    bool Terminal() const { return terminal_; }
    bool Failed() const { return error_ != 0; }
    // The exit status once output failed: kBrokenPipeStatus when the reader
    // went away, said nowhere; otherwise 1, with the error said on `err`
    // after the program's name.
    int FailureStatus(std::FILE* err, const char* program) const;

private:
    bool Write(const std::string& text);

    std::FILE* stream_;
    bool terminal_;
    bool live_ = false;
    int error_ = 0;
};

}  // namespace galvor::tool
