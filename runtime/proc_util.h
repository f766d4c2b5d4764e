// Looking for, killing, starting and collecting other processes of the unit.
#pragma once

#include <sys/types.h>

// First process id that pidof lists for the program name, or 0: the first positive number of
// the first line it prints, read through a pipe. A pidof that cannot be run is logged.
pid_t find_task_pid(const char* name);
// The leading number of the line that pidof prints for the program, read through a pipe, or 0.
int pidof_first(const char* name);
// Kills every process that pidof lists for the program name with SIGKILL (its output read
// through a pipe); the last id killed, or 0.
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
// Runs command through /bin/sh -c and waits for it: its wait status, 1 for a null command,
// -1 when fork or the wait fails. The child ends with status 127 when there is no shell.
int run_shell(const char* command);

// Starts argv[0] (searched in PATH) with the given standard input, output and error; -1
// keeps the caller's. The child ends with status 127 when the program cannot be run. The
// child's id, -1 when fork fails; not waited for.
pid_t start_argv(const char* const argv[], int in_fd, int out_fd, int err_fd);
// Waits for the child, again after a signal: its wait status, or -1 when waiting fails.
int wait_child(pid_t pid);
// First line (at most size - 1 characters) that argv prints, into the zeroed line; the rest
// of its output is read and dropped. With quiet its errors go to /dev/null. false when it
// printed no line or could not be started.
bool first_line_of(const char* const argv[], char* line, int size, bool quiet);

// Writes text and a line feed into the file, created or emptied first.
void write_text_file(const char* path, const char* text);
// 1 when a line of the file contains word as plain text (lines read 1023 characters at a time).
int file_has_word(const char* path, const char* word);
// The same, with text first and lines read 79 characters at a time.
int file_contains(const char* text, const char* path);
// 1 when a line of lspci's output contains name.
int lspci_has(const char* name);
// Sets a user's password through passwd; 1 when passwd succeeds.
int set_user_password(const char* user, const char* password);
