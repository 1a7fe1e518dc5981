// Outside readers for the format tests: programs from Debian packages run on
// the files we write ("assimp info -r" from assimp-utils, admesh for STL),
// with the counts and names they report. A program that is not installed
// gives a report with installed == false, and the caller skips its check.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kelvane {
namespace outside {

struct ProgramRun {
    bool installed = false;  // the program exists and could be started
    int exitCode = -1;
    std::string output;  // its standard output (standard error is dropped)
};

// Runs program (an absolute path) with arguments, without a shell, and
// collects what it prints.
inline ProgramRun RunProgram(std::string const& program, std::vector<std::string> arguments) {
    ProgramRun run;
    if (::access(program.c_str(), X_OK) != 0)
        return run;
    int out[2];
    if (::pipe(out) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string name = program;
    std::vector<char*> argv{name.data()};
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    int const spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[4096];
    for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, size_t(n));
    ::close(out[0]);
    if (spawned != 0)
        return run;
    int status = 0;
    ::waitpid(child, &status, 0);
    run.installed = true;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The number after "label" on the first line that starts with it (after
// spaces), or 0.
inline size_t CountAfter(std::string const& text, std::string const& label) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t const start = line.find_first_not_of(' ');
        if (start != std::string::npos && line.compare(start, label.size(), label) == 0)
            return size_t(std::strtoull(line.c_str() + start + label.size(), nullptr, 10));
    }
    return 0;
}

// The lines "    'name' ..." of a section of assimp's report.
inline std::set<std::string> QuotedNames(std::string const& report, char const* section) {
    std::set<std::string> names;
    size_t const at = report.find(section);
    if (at == std::string::npos)
        return names;
    std::istringstream lines(report.substr(at));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && !line.empty())
        if (line.compare(0, 5, "    '") == 0)
            names.insert(line.substr(5, line.find('\'', 5) - 5));
    return names;
}

struct AssimpReport {
    bool installed = false;
    bool read = false;  // assimp loaded the file
    size_t meshes = 0, vertices = 0, faces = 0;  // vertices as assimp counts them: per face corner for most formats
    std::set<std::string> materials;  // "Named Materials"
    std::set<std::string> textures;  // "Texture Refs"
    std::string output;
};

// "assimp info <path> -r": the file as read, with no post-processing.
inline AssimpReport AssimpInfo(std::string const& path) {
    ProgramRun const run = RunProgram("/usr/bin/assimp", {"info", path, "-r"});
    AssimpReport report;
    report.installed = run.installed;
    report.output = run.output;
    report.read = run.installed && run.exitCode == 0 && run.output.find("Faces:") != std::string::npos;
    if (!report.read)
        return report;
    report.meshes = CountAfter(run.output, "Meshes:");
    report.vertices = CountAfter(run.output, "Vertices:");
    report.faces = CountAfter(run.output, "Faces:");
    report.materials = QuotedNames(run.output, "Named Materials:");
    report.textures = QuotedNames(run.output, "Texture Refs:");
    return report;
}

struct AdmeshReport {
    bool installed = false;
    bool read = false;  // admesh loaded the file
    size_t facets = 0;  // as stored, before any repair
    bool binary = false;  // "Binary STL file" rather than "ASCII STL file"
    std::string header;  // the binary header or the ASCII "solid" line, as admesh shows it
    std::string output;
};

// "admesh -c <path>": reads an STL file without checking or mending it.
inline AdmeshReport AdmeshInfo(std::string const& path) {
    ProgramRun const run = RunProgram("/usr/bin/admesh", {"-c", path});
    AdmeshReport report;
    report.installed = run.installed;
    report.output = run.output;
    report.read = run.installed && run.exitCode == 0 && run.output.find("Number of facets") != std::string::npos;
    if (!report.read)
        return report;
    size_t const colon = run.output.find(':', run.output.find("Number of facets"));
    report.facets = size_t(std::strtoull(run.output.c_str() + colon + 1, nullptr, 10));
    report.binary = run.output.find("File type          : Binary STL file") != std::string::npos;
    size_t const header = run.output.find("Header             : ");
    if (header != std::string::npos) {
        size_t const start = header + 21;
        report.header = run.output.substr(start, run.output.find('\n', start) - start);
    }
    return report;
}

}  // namespace outside
}  // namespace kelvane
