// The command line of orvanta-sim: provision, serve, help.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sim {

// Runs the command; returns the process's exit status (0 success, 1 failure,
// 2 bad command line). Diagnostics go to err, the help text to out.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

std::string HelpText();

}  // namespace sim
