// Looking for, killing, starting and collecting other processes of the unit.
#pragma once

#include <sys/types.h>

// First process id that pidof lists for the program name, or 0.
pid_t find_task_pid(const char* name);
// Kills every process of the program name with SIGKILL; the last id killed, or 0.
pid_t kill_task(const char* name);
// Process id of the first process in the ps listing whose line matches text, or 0.
pid_t find_pid_ps(const char* text);

// Starts the program of a blank-separated command line (no path search, no quoting); with
// fds, its standard input becomes fds[0] and, unless keep_output, its output fds[1].
// The child's id, -1 when fork fails, 1 for a null command line. Not waited for.
pid_t run_program(const char* cmdline, const int* fds, int keep_output);
// Runs text through /bin/sh -c; the child's id, -1 when fork fails, 1 for a null text.
pid_t spawn_shell(const char* text);
// Collects finished children (pid, or -1 for any): 1 while such a child runs, 0 when none.
int reap_children(pid_t pid);

// Writes text and a line feed into the file, created or emptied first.
void write_text_file(const char* path, const char* text);
// 1 when a line of the file contains word as plain text.
int file_has_word(const char* path, const char* word);
// 1 when a line of lspci's output contains name.
int lspci_has(const char* name);
// Sets a user's password through passwd; 1 when passwd succeeds.
int set_user_password(const char* user, const char* password);
