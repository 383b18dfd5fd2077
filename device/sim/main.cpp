/*
 * Passes the arguments after the program name to RunCommand and exits with its result.
 */
#include "device/sim/SimCli.h"

#include <iostream>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return sim::RunCommand(args, std::cout, std::cerr);
}
