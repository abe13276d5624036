#include "tests/RunCommand.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

std::string shellQuote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    char errPath[] = "/tmp/fillrate-stderr-XXXXXX";
    const int errFd = mkstemp(errPath);
    if (errFd < 0)
        return result;
    close(errFd);

    FILE* pipe = popen((command + " 2>" + errPath).c_str(), "r");
    if (pipe) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            result.out.append(chunk, n);
        const int status = pclose(pipe);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::ifstream errFile(errPath);
    std::stringstream err;
    err << errFile.rdbuf();
    result.err = err.str();
    unlink(errPath);
    return result;
}
