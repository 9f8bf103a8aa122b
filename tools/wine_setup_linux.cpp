// The Wine shim's set-up in a Wine prefix (docs/wine.md): wine-setup puts a
// copy of the shim's PE part where Wine's DLL search finds it, the prefix's
// 32-bit system folder; doctor --wine checks what that leaves, and the
// shim's folder, which the programs' WINEDLLPATH names.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "commands.h"
#include "galvor_wine.h"

namespace galvor::tool {
namespace {

namespace fs = std::filesystem;

// Wine's mark of a builtin DLL (winebuild --builtin writes it): these bytes
// at this offset of the file.
constexpr char kBuiltinMark[] = "Wine builtin DLL";
constexpr std::size_t kBuiltinMarkOffset = 0x40;

std::string Contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

fs::path FolderOf(const Command& command) {
    return command.shimFolder.empty() ? fs::path(GALVOR_WINE_SHIM_FOLDER) : fs::path(command.shimFolder);
}

fs::path PePart(const fs::path& folder) { return folder / GALVOR_WINE_PE_FOLDER / GALVOR_WINE_SHIM_DLL; }

// What keeps the shim's folder from serving, "" when nothing does.
std::string FolderProblem(const fs::path& folder) {
    const fs::path pe = PePart(folder);
    if (!fs::is_regular_file(pe) || !fs::is_regular_file(folder / GALVOR_WINE_UNIX_FOLDER / GALVOR_WINE_UNIX_PART)) {
        return folder.string() + " holds no Wine shim (" GALVOR_WINE_PE_FOLDER "/" GALVOR_WINE_SHIM_DLL
               " and " GALVOR_WINE_UNIX_FOLDER "/" GALVOR_WINE_UNIX_PART
               "): install a Windows build's package (cmake --install), or name the shim's folder with --shim, see "
               "docs/wine.md";
    }
    if (Contents(pe).compare(kBuiltinMarkOffset, sizeof kBuiltinMark - 1, kBuiltinMark) != 0) {
        return pe.string() + " is not marked as a Wine builtin: take it from a Windows build, which marks it";
    }
    return "";
}

// The prefix's folder of 32-bit system DLLs: syswow64 in a 64-bit prefix,
// system32 in a 32-bit one.
std::optional<fs::path> SystemFolder(const fs::path& prefix) {
    const fs::path windows = prefix / "drive_c" / "windows";
    if (fs::is_directory(windows / "syswow64")) return windows / "syswow64";
    if (fs::is_directory(windows / "system32")) return windows / "system32";
    return std::nullopt;
}

std::string NoPrefix(const fs::path& prefix) {
    return prefix.string() + " is no Wine prefix (it has no drive_c/windows/system32): make it with WINEPREFIX=" +
           prefix.string() + " wineboot --init";
}

// Wine takes WINEPREFIX and WINEDLLPATH as full paths.
std::string RunLine(const fs::path& prefix, const fs::path& folder) {
    return "run its programs with WINEPREFIX=" + fs::absolute(prefix).string() +
           " WINEDLLPATH=" + fs::absolute(folder).string() + " wine PROGRAM.exe";
}

}  // namespace

int SetUpWine(CommandContext& context, const Command& command, Renderer& renderer) {
    const fs::path folder = FolderOf(command);
    const fs::path prefix = command.winePrefix;
    if (const std::string problem = FolderProblem(folder); !problem.empty()) {
        return context.report.Refuse(command, problem, 1);
    }
    const std::optional<fs::path> system = SystemFolder(prefix);
    if (!system) return context.report.Refuse(command, NoPrefix(prefix), 1);
    const fs::path copy = *system / GALVOR_WINE_SHIM_DLL;
    std::error_code error;
    fs::copy_file(PePart(folder), copy, fs::copy_options::overwrite_existing, error);
    if (error) {
        return context.report.Refuse(
            command, "cannot copy " GALVOR_WINE_SHIM_DLL " to " + copy.string() + ": " + error.message(), 1);
    }
    renderer.WineSetUp(prefix.string(), copy.string(),
                       GALVOR_WINE_SHIM_DLL " copied to " + copy.string() + "; " + RunLine(prefix, folder));
    return context.out.Failed() ? 1 : 0;
}

int CheckWineSetup(CommandContext& context, const Command& command, Renderer& renderer) {
    const fs::path folder = FolderOf(command);
    const fs::path prefix = command.winePrefix;
    std::string problem = FolderProblem(folder);
    const std::optional<fs::path> system = SystemFolder(prefix);
    if (problem.empty() && !system) problem = NoPrefix(prefix);
    if (problem.empty()) {
        const fs::path copy = *system / GALVOR_WINE_SHIM_DLL;
        if (!fs::is_regular_file(copy)) {
            problem = "no " GALVOR_WINE_SHIM_DLL " in " + system->string() + ": run galvor-tool wine-setup " +
                      prefix.string();
        } else if (Contents(copy) != Contents(PePart(folder))) {
            problem = copy.string() + " is not the shim of " + folder.string() + ": run galvor-tool wine-setup " +
                      prefix.string() + " again";
        }
    }
    renderer.Check({nullptr, "", prefix.string(), problem.empty(),
                    problem.empty() ? "ready: the shim is in its system folder; " + RunLine(prefix, folder) : problem});
    return problem.empty() && !context.out.Failed() ? 0 : 1;
}

}  // namespace galvor::tool
