// One running instance of a daemon per unit.
#pragma once

// Takes an exclusive lock on the file name in dir (created when missing), a directory that
// only root may write, and keeps it for the life of the process, with the process id written
// in the file. When another process holds it: one line on standard error and in the log that
// names the holder's id, and exit with status 1. A lock file that cannot be used (the
// directory open to others, something not our own plain file at the name) is logged and the
// daemon runs without it.
void hold_instance_lock(const char* dir, const char* name, const char* program);
