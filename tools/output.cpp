#include "output.h"

#include <cerrno>
#include <cstring>

#include "console.h"

namespace galvor::tool {

Output::Output(std::FILE* stream) : stream_(stream), terminal_(IsTerminal(stream)) {}

bool Output::Write(const std::string& text) {
    if (error_ != 0) return false;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() || std::fflush(stream_) != 0) {
        // A failed write may leave errno at 0, which in `error_` would mean success, so EIO stands
        // in.
        error_ = errno != 0 ? errno : EIO;
        std::clearerr(stream_);
        return false;
    }
    return true;
}

bool Output::Line(const std::string& text) { return EndLiveLine() && Write(text + "\n"); }

bool Output::Text(const std::string& text) { return EndLiveLine() && Write(text); }

bool Output::LiveLine(const std::string& text) {
    live_ = true;
    // The escape erases what a longer earlier text left behind.
    return Write("\r" + text + "\033[K");
}

bool Output::EndLiveLine() {
    if (!live_) return error_ == 0;
    live_ = false;
    return Write("\n");
}

int Output::FailureStatus(std::FILE* err, const char* program) const {
    if (error_ == EPIPE) return kBrokenPipeStatus;
    std::fprintf(err, "%s: standard output: %s\n", program, std::strerror(error_));
    return 1;
}

}  // namespace galvor::tool
