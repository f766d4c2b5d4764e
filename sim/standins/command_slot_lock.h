// The lock file through which the posters of one unit take turns at the configuration
// segment's command slot (the service itself never looks at it).
#pragma once

// In the unit's own /var, in a directory only root can write: in /tmp any user could hold
// the lock and make every post fail, and simulated units share the host's /tmp names.
inline constexpr const char* kCommandSlotLockDir = "/var/run";
inline constexpr const char* kCommandSlotLockName = "cmd_mailbox.lock";

// Opens (creating it when missing) the lock file; -1 with a text for the message in why when
// the directory is not root's alone or something other than our own plain file lies there.
int command_slot_lock_open(char* why, unsigned why_size);
