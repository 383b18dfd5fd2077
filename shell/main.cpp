/*
 * Hands the process arguments to Util::Main and returns its result as the exit status.
 */
#include "shell/Util.h"

int main(int argc, char** argv)
{
    return Util::Main(argc, argv);
}
