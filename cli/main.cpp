#include <string>
#include <vector>

#include "cli/CtlProgram.h"

int main(int argc, char* argv[])
{
    return ctl::RunCtl(std::vector<std::string>(argv + 1, argv + argc));
}
