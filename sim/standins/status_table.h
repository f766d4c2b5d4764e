// aucast's status file as a table that a person reads at a glance: the service in a few
// lines, then one row per receiver.
#pragma once

#include <cstdio>
#include <string>

// Reads the status at path and prints the table to out: 0. A missing file, or one that is no
// status of aucast, is a failure (status 1, the reason on stderr).
int print_status_table(const char* path, FILE* out);

// The table of a status text; false when the text is not such a status (why says why).
bool status_table(const std::string& text, std::string* table, std::string* why);
