#pragma once

#include <string>

struct CommandResult {
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a shell command and waits for it.
CommandResult runCommand(const std::string& command);

// The word in single quotes for the shell.
std::string shellQuote(const std::string& word);
