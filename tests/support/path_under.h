// dir/name for the paths the build passes the tests as string literals.
#pragma once

#include <string>

// Appended to a named string, not built as a temporary + "...": on that GCC 12 warns of an
// array bound it makes up whenever the literal is longer than 15 characters, that is, in any
// checkout with a longer path.
inline std::string path_under(const char* dir, const std::string& name)
{
    std::string path = dir;
    path += '/';
    path += name;
    return path;
}
