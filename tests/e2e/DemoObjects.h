// The objects of the demo's first key (scripts/lib/demo-objects).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace testenv {

// The options of scripts/lib/demo-objects, as the demo passes them.
inline std::vector<std::string> DemoObjects()
{
    std::ifstream in(ORVANTA_DEMO_OBJECTS);
    EXPECT_TRUE(in) << ORVANTA_DEMO_OBJECTS;
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto blank = line.find(' ');
        args.push_back(line.substr(0, blank));
        args.push_back(line.substr(blank + 1));
    }
    return args;
}

}  // namespace testenv
