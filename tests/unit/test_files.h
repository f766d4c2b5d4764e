// File helpers shared by the unit tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

// Whole content of a file, or "" when it cannot be read.
inline std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
